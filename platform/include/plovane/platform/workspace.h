#pragma once
// Opening applications (in place of the shared NSWorkspace and its open configuration).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/platform/process.h"

namespace plovane::platform {

struct OpenConfiguration {
  // Bring the application to the front. There is no front to bring anything to on this
  // platform; the flag is kept so that callers state their intent and tests can see it.
  bool activates = true;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Starts the application bundle at `application` and calls `completion` with success once it
  // has started, or with the start error. `completion` is called exactly once.
  virtual void openApplication(const std::filesystem::path& application,
                               const OpenConfiguration& configuration,
                               std::function<void(Status)> completion) = 0;
};

// Starts the executable that the bundle's Info.plist names, detached in a new session, with
// its standard streams on the null device and no arguments. Not safe for concurrent use: call
// it from one thread (the main thread).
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
  // linger as zombies. Called on every open; callers may also call it at any time.
  void reapExited();
  // How many started applications have not been seen to end.
  std::size_t startedCount() const { return started_.size(); }

 private:
  std::vector<ChildProcess> started_;
};

// The process-wide workspace.
Workspace& sharedWorkspace();

}  // namespace plovane::platform
