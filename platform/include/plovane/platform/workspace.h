#pragma once
// Opening applications.
// macOS: NSWorkspace.sharedWorkspace, openApplicationAtURL:configuration:completionHandler:.

#include <filesystem>
#include <functional>

#include "plovane/common/result.h"

namespace plovane::platform {

struct OpenConfiguration {
  // Bring the application to the front (NSWorkspaceOpenConfiguration.activates).
  bool activates = true;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Starts the application bundle at `application` and calls `completion` with success once it
  // has started, or with the start error. `completion` is called exactly once, on any thread:
  // within this call or later on a queue of the workspace's own (macOS answers on a private
  // queue), so a caller that must go on elsewhere hands the result over itself. Call it from
  // one thread (the main thread).
  virtual void openApplication(const std::filesystem::path& application,
                               const OpenConfiguration& configuration,
                               std::function<void(Status)> completion) = 0;
};

// The process's workspace. Entry points only: the rest of the code is handed a Workspace.
Workspace& sharedWorkspace();

}  // namespace plovane::platform
