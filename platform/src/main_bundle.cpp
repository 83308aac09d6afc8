// The main bundle's stand-in: the bundle that encloses the running executable
// (X.app/Contents/MacOS/<exe> gives X.app), read with the bundle reader.
#include "plovane/platform/main_bundle.h"

#include "plovane/platform/bundle.h"
#include "plovane/platform/executable_path.h"

namespace plovane::platform {

namespace {

class EnclosingBundleLookup final : public MainBundleLookup {
 public:
  std::optional<MainBundle> mainBundle() override {
    const std::string executable = resolvedExecutablePath();
    if (executable.empty()) return std::nullopt;
    const auto root = bundleEnclosingExecutable(executable);
    if (!root) return std::nullopt;
    const auto bundle = Bundle::open(*root);
    if (!bundle) return std::nullopt;
    return MainBundle{bundle->bundlePath(), bundle->bundleIdentifier()};
  }
};

}  // namespace

MainBundleLookup& systemMainBundleLookup() noexcept {
  // Stateless and trivially destructible: made at compile time and never torn down.
  static constinit EnclosingBundleLookup lookup;
  return lookup;
}

}  // namespace plovane::platform
