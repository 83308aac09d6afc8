#pragma once
// The running program's main bundle (macOS: NSBundle.mainBundle, its bundleURL and
// bundleIdentifier).

#include <filesystem>
#include <optional>
#include <string>

namespace plovane::platform {

struct MainBundle {
  std::filesystem::path bundleURL;
  std::optional<std::string> bundleIdentifier;  // when its Info.plist has one
};

class MainBundleLookup {
 public:
  // The bundle that holds the running program; nothing when it lies in no bundle. Throws
  // std::bad_alloc.
  virtual std::optional<MainBundle> mainBundle() = 0;

 protected:
  // Not destroyed through this interface: the process's one is never destroyed (threads may
  // still use it while the process exits), and fakes are destroyed as themselves.
  ~MainBundleLookup() = default;
};

// The process's look-up: the bundle that encloses the running executable. Only entry points
// call this.
MainBundleLookup& systemMainBundleLookup() noexcept;

}  // namespace plovane::platform
