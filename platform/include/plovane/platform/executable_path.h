#pragma once
// Where the running program lives.
// macOS: _NSGetExecutablePath / the process's path from proc_pidpath.

#include <string>

namespace plovane::platform {

// The path the program was started by, as it was given to the system; links are not resolved.
// Empty when the system does not tell.
std::string executablePathAsStarted();

// A path that names the very file the system is running, whatever was renamed or replaced at
// the started path since; reading it reads that file.
std::string runningExecutablePath();

// The running program's absolute path with every link resolved, for finding files beside it.
// Empty when the system does not tell.
std::string resolvedExecutablePath();

}  // namespace plovane::platform
