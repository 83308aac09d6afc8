#pragma once
// The checks of a running desktop application, in their fixed order.

#include <optional>
#include <string>

#include "bundle_checks.h"
#include "check.h"
#include "plovane/platform/bundle_reader.h"

namespace plovane::doctor {

struct DesktopOptions {
  std::optional<std::string> dataDir;  // wins over the environment and the home folder, for both views
  BundleOptions bundles;
};

// Runs every check once, in order; a failed check does not stop the later ones.
Report checkDesktop(const DesktopOptions& options, platform::BundleReader& bundles);

}  // namespace plovane::doctor
