#pragma once
// The workspace's stand-in: starts the executable that the bundle's Info.plist names,
// detached in a new session, with its standard streams on the null device and no arguments,
// and answers within the call, on the caller's thread.
// There is no front to bring anything to on this platform, so `activates` changes nothing.

#include <cstddef>
#include <vector>

#include "plovane/platform/process.h"
#include "plovane/platform/workspace.h"

namespace plovane::platform {

// Not safe for concurrent use: call it from one thread (the main thread).
class SystemWorkspace final : public Workspace {
 public:
  SystemWorkspace() = default;
  SystemWorkspace(const SystemWorkspace&) = delete;
  SystemWorkspace& operator=(const SystemWorkspace&) = delete;
  // Leaves started applications running: they are not ours to stop.
  ~SystemWorkspace() override;

  void openApplication(const std::filesystem::path& application,
                       const OpenConfiguration& configuration,
                       std::function<void(Status)> completion) override;

  // Collects the exit status of started applications that have ended, so that they do not
  // linger as zombies. Called at the start of every open; callers may also call it at any time.
  // Returns how many started applications have not been seen to end.
  std::size_t reapExited();

 private:
  std::vector<ChildProcess> started_;
};

}  // namespace plovane::platform
