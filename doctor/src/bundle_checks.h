#pragma once
// What the companions would start when the desktop application is not running: the bundle the
// host starts (PLOVANE_APP_PATH or the .app that encloses it) and the one the Safari bridge
// opens (three levels above its own bundle). Looked at, never started.

#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "plovane/platform/bundle_reader.h"

namespace plovane::doctor {

struct BundleOptions {
  std::optional<std::string> host;       // plovane-native-host; else those the browsers' manifests name
  std::optional<std::string> extension;  // PlovaneSafari.appex; else the one inside the host's application
  std::optional<std::string> appPathSetting;  // PLOVANE_APP_PATH as the host would inherit it
};

// Appends the host-app and bridge-app checks, and a note of where the host was found.
void checkBundles(const BundleOptions& options, platform::BundleReader& bundles, Report& report);

}  // namespace plovane::doctor
