/*
 * Starts the executable named by a bundle as a child process and reports the outcome through the
 * completion before the call returns. Each successful start stays in started_ until reapExited()
 * finds that it ended or the destructor releases it.
 */
#include "system_workspace.h"

#include <cerrno>

#include "plovane/platform/bundle.h"

namespace plovane::platform {

SystemWorkspace::~SystemWorkspace() {
  for (auto& child : started_) child.release();
}

std::size_t SystemWorkspace::reapExited() {
  std::erase_if(started_, [](ChildProcess& child) { return !child.isRunning(); });
  return started_.size();
}

void SystemWorkspace::openApplication(const std::filesystem::path& application,
                                      const OpenConfiguration& /*configuration*/,
                                      std::function<void(Status)> completion) {
  // Pruning first keeps started_ from growing with children that ended since the last open.
  reapExited();
  auto bundle = Bundle::open(application);
  if (!bundle) return completion(Error::system(ENOENT));
  auto executable = bundle->executablePath();
  if (!executable) return completion(Error::fixed("application bundle names no executable"));

  SpawnRequest request;
  request.program = executable->string();
  request.newSession = NewSession::yes;
  auto started = spawnProcess(request);
  if (!started) return completion(started.error());
  // Reached only after a successful spawn, so reapExited() never counts a failed start.
  started_.emplace_back(*started);
  completion(Status::success());
}

Workspace& sharedWorkspace() {
  static SystemWorkspace workspace;
  return workspace;
}

}  // namespace plovane::platform
