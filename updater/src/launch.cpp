/*
 * Fills a spawn request for the executable inside a bundle, starts it and hands the process to the
 * caller as a ChildProcess.
 */
#include "launch.h"

#include "update_error.h"

namespace plovane::updater {

Result<platform::ChildProcess> launch(const std::filesystem::path& bundle,
                                      const std::vector<std::string>& arguments) {
  const std::filesystem::path executable = bundle / "Contents/MacOS/Plovane";
  platform::SpawnRequest request;
  request.program = executable.string();
  request.arguments = arguments;
  // An Electron binary started with this variable set would run as plain Node.
  request.environment = platform::environmentWithout("ELECTRON_RUN_AS_NODE");
  // For /Applications/Plovane.app this is /Applications.
  request.workingDirectory = bundle.parent_path().string();
  request.standardInput = platform::StreamMode::inherit;
  request.standardOutput = platform::StreamMode::null;
  request.standardError = platform::StreamMode::null;
  // Success means only that the process was started; whether the application works has to be found
  // out by the caller.
  Result<pid_t> pid = platform::spawnProcess(request);
  if (!pid) return withPath(pid.error(), executable);
  return platform::ChildProcess(*pid);
}

}  // namespace plovane::updater
