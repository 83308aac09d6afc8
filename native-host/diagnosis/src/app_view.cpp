/*
 * Inspects one application on disk and records what it is, where its program lies and the first
 * thing that keeps it from being run. viewApplication does the inspection, and the host and bridge
 * functions only choose the path to hand it, each by its own search rule. The checks go from the
 * outside in and the first fault ends them, so a view with a fault keeps what was learned before
 * it and leaves the rest unset. An empty path in a view means that the search found nothing, which
 * describe relies on.
 */
#include "plovane/host/diagnosis/app_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "plovane/host/launcher.h"
#include "plovane/platform/bundle.h"
#include "plovane/safari/containing_app.h"

namespace plovane::host::diagnosis {

namespace fs = std::filesystem;

namespace {

// A missing key and a value that is not a string both give nullopt, so callers need no type check.
std::optional<std::string> stringValue(const platform::Bundle& bundle, std::string_view key) {
  auto value = bundle.objectForInfoDictionaryKey(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

// Run by root, what another user could have pointed elsewhere is not read: the bundle, its
// Contents and its Info.plist must not be links. Empty when nothing stands in the way.
std::string linkRootWillNotFollow(const fs::path& bundle) {
  if (::geteuid() != 0) return {};
  // lstat reports on the last element of a path only, so each level needs a test of its own. A
  // part that does not exist is passed over here and left to the later steps.
  for (const fs::path& part : {bundle, bundle / "Contents", bundle / "Contents" / "Info.plist"}) {
    struct stat info {};
    if (::lstat(part.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      return "not looked at: " + part.string() + " " + kLinkNotFollowedByRoot;
  }
  return {};
}

// Why `program` cannot be run; empty when it can. Any execute bit is not enough for root, so
// the bits are looked at as well as access().
std::string programFault(const fs::path& program, std::string_view name) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return std::string(name) + " " + kProgramMissing;
  if (!S_ISREG(info.st_mode)) return std::string(name) + " " + kProgramNotAFile;
  // Mode 0644 fails on the bits even for root. Mode 0700 passes them, but access() still refuses a
  // user who is not the owner.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || ::access(program.c_str(), X_OK) != 0)
    return std::string(name) + " " + kProgramNotExecutable;
  return {};
}

}  // namespace

AppView viewApplication(const fs::path& path) {
  AppView view;
  view.path = path;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    view.fault = kNothingThere;
    return view;
  }
  // Without the .app ending the path is taken as the program itself, so identifier and version
  // stay unset.
  if (path.extension() != ".app") {
    view.program = path;
    view.fault = programFault(path, "the program");
    return view;
  }
  // This has to come before Bundle::open, which would already go through the links. An empty
  // answer leaves view.fault clear for the steps below.
  if (view.fault = linkRootWillNotFollow(path); !view.fault.empty()) return view;
  const auto bundle = platform::Bundle::open(path);
  if (!bundle) {
    view.fault = kNotAFolder;
    return view;
  }
  view.identifier = bundle->bundleIdentifier();
  view.version = stringValue(*bundle, "CFBundleShortVersionString");
  const auto executable = bundle->executablePath();
  if (!executable) {
    view.fault = kNoExecutableKey;
    return view;
  }
  view.program = *executable;
  // The fault names the program relative to the bundle: /A/X.app/Contents/MacOS/X inside /A/X.app
  // becomes Contents/MacOS/X. The text is worked out without looking at the disk.
  view.fault = programFault(*executable, "its executable " + executable->lexically_relative(path).string());
  return view;
}

AppView viewHostApplication(std::string_view appPathSetting, std::string_view hostExecutable) {
  const std::string found = findAppExecutableFrom(appPathSetting, hostExecutable, {});
  if (found.empty()) {
    AppView view;
    view.fault = std::string(kNoBundleFound) + ": PLOVANE_APP_PATH names nothing, and no folder ending in .app encloses " +
                 std::string(hostExecutable) + " within " + std::to_string(kMaxBundleSearchLevels) + " levels";
    return view;
  }
  return viewApplication(found);
}

// An error means that no application could be settled on. An application that was found but cannot
// be run comes back as a view with its fault set.
Result<AppView> viewBridgeApplication(const fs::path& extension, platform::BundleReader& bundles) {
  std::error_code ec;
  if (!fs::is_directory(extension, ec)) return Error::fixed("no bundle is there", ErrorKind::notFound);
  // The bridge reads the identifier of the bundle 3 levels up: not through a link, run by root.
  if (const fs::path above = safari::containingAppCandidate(extension); above.extension() == ".app") {
    if (std::string refused = linkRootWillNotFollow(above); !refused.empty()) return Error::fixed(refused, ErrorKind::refused);
  }
  auto application = safari::containingApplication(extension, bundles);
  if (!application) return application.error();
  return viewApplication(*application);
}

fs::path bridgeBesideHost(std::string_view hostExecutable) {
  // The setting is passed empty so that PLOVANE_APP_PATH cannot choose the application: only a
  // bundle enclosing the host counts. An empty result has no .app extension either, so the next
  // test covers it.
  const fs::path app = findAppExecutableFrom({}, hostExecutable, {});
  if (app.extension() != ".app") return {};
  return app / safari::kExtensionPlaceInApp;
}

std::string describe(const AppView& view) {
  if (view.path.empty()) return "nothing: " + view.fault;
  std::string text = view.path.string() + ": ";
  if (!view.fault.empty()) return text + view.fault;
  if (view.path.extension() == ".app") text += view.version ? "version " + *view.version : "no version";
  else text += "a program, no version";
  return text + ", runs " + view.program.string();
}

}  // namespace plovane::host::diagnosis
