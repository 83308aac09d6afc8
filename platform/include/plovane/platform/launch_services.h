#pragma once
// Launch Services registration (macOS: LSRegisterURL): registering an application bundle
// makes it known to the system's application launcher.

#include <cstdint>
#include <filesystem>

namespace plovane::platform {

// What a registration reports, an OSStatus on macOS; the values are the stand-in's codes.
enum class LaunchServicesStatus : std::int32_t {
  noError = 0,
  // Not a bundle, or its identifier or executable is missing or unusable.
  badBundle = -1,
  // There is no place to register into (the stand-in finds no applications folder).
  noRegistry = -2,
  // The registration cannot be written.
  writeFailed = -3,
};

class LaunchServices {
 public:
  // Registers the application bundle at `bundle`. `inUpdate` says whether the caller
  // registers an update of a bundle already known. Throws std::bad_alloc.
  virtual LaunchServicesStatus registerURL(const std::filesystem::path& bundle, bool inUpdate) = 0;

 protected:
  // Not destroyed through this interface: the process's one is never destroyed (threads may
  // still use it while the process exits), and fakes are destroyed as themselves.
  ~LaunchServices() = default;
};

// The process's Launch Services. Here a stand-in that writes a desktop entry for the bundle
// (its rules: safari-settings/README.md). Only entry points call this.
LaunchServices& systemLaunchServices() noexcept;

}  // namespace plovane::platform
