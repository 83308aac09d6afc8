#pragma once
// What the host and the Safari bridge would start as the desktop application, looked at without
// starting it, by their own rules: the bundle (or program) that is there, the program the
// system's opener would run from it, and the version the bundle states. Used by the tools that
// explain a launch that never answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/platform/bundle_reader.h"

namespace plovane::host::diagnosis {

// The texts of AppView::fault, each whole or as the end of a sentence that names the file.
inline constexpr const char* kNothingThere = "nothing is there";
inline constexpr const char* kNotAFolder = "not a folder, so not a bundle";
inline constexpr const char* kNoExecutableKey = "Contents/Info.plist names no CFBundleExecutable, so the opener starts nothing";
inline constexpr const char* kProgramMissing = "is missing";
inline constexpr const char* kProgramNotAFile = "is not a regular file";
inline constexpr const char* kProgramNotExecutable = "is not executable";
inline constexpr const char* kNoBundleFound = "no bundle found";
inline constexpr const char* kLinkNotFollowedByRoot = "is a symbolic link, which a tool run as root does not follow";
inline constexpr const char* kApplicationFaultTexts[] = {kNothingThere,   kNotAFolder,           kNoExecutableKey,
                                                         kProgramMissing, kProgramNotAFile,      kProgramNotExecutable,
                                                         kNoBundleFound, kLinkNotFollowedByRoot};

struct AppView {
  std::filesystem::path path;               // the bundle or program; empty when none is found
  std::filesystem::path program;            // what would run: the bundle's executable, or `path`
  std::optional<std::string> identifier;    // the bundle's CFBundleIdentifier
  std::optional<std::string> version;       // the bundle's CFBundleShortVersionString
  std::string fault;                        // why it cannot be started; empty when it can
};

// Looks at the application at `path`: a folder ending in ".app" is opened through the opener,
// which runs Contents/MacOS/<CFBundleExecutable>; anything else is run directly. Run by root, a
// bundle that is a link, or whose Contents or Info.plist is one, is not read.
AppView viewApplication(const std::filesystem::path& path);

// The application the host at `hostExecutable` starts when `appPathSetting` is the value of
// PLOVANE_APP_PATH in its environment, by the host's own search.
AppView viewHostApplication(std::string_view appPathSetting, std::string_view hostExecutable);

// The application the Safari bridge at `extension` (its PlovaneSafari.appex) opens, by the
// bridge's own rule; the error says why it opens none.
Result<AppView> viewBridgeApplication(const std::filesystem::path& extension, platform::BundleReader& bundles);

// Where the Safari bridge is delivered beside the host at `hostExecutable`: in the bundle that
// encloses the host (whatever PLOVANE_APP_PATH says); empty when no bundle encloses it.
std::filesystem::path bridgeBesideHost(std::string_view hostExecutable);

// What would start, for people, to follow "starts": "<path>: version V, runs <program>",
// "<path>: <fault>", or "nothing: <fault>" when nothing is found.
std::string describe(const AppView& view);

}  // namespace plovane::host::diagnosis
