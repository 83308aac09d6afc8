#pragma once
// Which application the Safari bridge opens: the bundle that contains the extension, found by
// its place and accepted by its identifier. Tools call this to see what the bridge would open.

#include <filesystem>

#include "plovane/common/result.h"
#include "plovane/platform/bundle_reader.h"

namespace plovane::safari {

// The containing application's bundle lies this many levels above the extension's bundle
// (Plovane.app/Contents/PlugIns/PlovaneSafari.appex).
inline constexpr int kContainingAppLevels = 3;

// The extension's bundle inside the application's, where the bridge is delivered.
inline constexpr const char* kExtensionPlaceInApp = "Contents/PlugIns/PlovaneSafari.appex";

// The folder kContainingAppLevels above `extensionBundle`, where the bridge looks for it.
std::filesystem::path containingAppCandidate(const std::filesystem::path& extensionBundle);

// The application the bridge at `extensionBundle` opens: the folder kContainingAppLevels above
// it, which must end in ".app" and carry the desktop application's bundle identifier. The
// error says, for people, why the bridge opens nothing.
Result<std::filesystem::path> containingApplication(const std::filesystem::path& extensionBundle,
                                                    platform::BundleReader& bundles);

}  // namespace plovane::safari
