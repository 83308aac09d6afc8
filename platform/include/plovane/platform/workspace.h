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
  // has started, or with the start error. `completion` is called exactly once. Call it from
  // one thread (the main thread).
  virtual void openApplication(const std::filesystem::path& application,
                               const OpenConfiguration& configuration,
                               std::function<void(Status)> completion) = 0;
};

// The process's workspace. Entry points only: the rest of the code is handed a Workspace.
Workspace& sharedWorkspace();

}  // namespace plovane::platform
