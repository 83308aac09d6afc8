#pragma once
// Starting processes (in place of NSTask and of a plain fork/exec): posix_spawn with
// explicit standard streams, environment, working directory and session.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "plovane/common/result.h"

namespace plovane::platform {

// A standard stream of the child: the null device, the caller's own, or a descriptor of the
// caller's (a pipe end, say) named in the request.
enum class StreamMode { null, inherit, descriptor };
enum class NewSession { no, yes };

struct SpawnRequest {
  // A path, or a bare command name that is looked up in the directories of PATH.
  std::string program;
  std::vector<std::string> arguments;  // after the program's own name
  // Full environment as "NAME=value" entries; empty optional inherits the caller's.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;  // empty inherits the caller's
  StreamMode standardInput = StreamMode::null;
  StreamMode standardOutput = StreamMode::null;
  StreamMode standardError = StreamMode::null;
  // The caller's descriptors for the streams whose mode is `descriptor`.
  int standardInputDescriptor = -1;
  int standardOutputDescriptor = -1;
  int standardErrorDescriptor = -1;
  NewSession newSession = NewSession::no;
};

// Starts the process and returns its pid without waiting for it. The child gets descriptors
// 0, 1 and 2 only (as the request sets them); every other descriptor of the caller is closed
// in it, close-on-exec or not (on macOS the start flag POSIX_SPAWN_CLOEXEC_DEFAULT does the
// same). Every signal is reset to
// its default disposition in the child and its signal mask is cleared, so a parent that
// ignores SIGPIPE or SIGCHLD does not pass that on. The start error (the program is missing
// or not executable) is returned as the system's error.
Result<pid_t> spawnProcess(const SpawnRequest& request);

// The caller's environment with every entry named `name` removed.
std::vector<std::string> environmentWithout(const std::string& name);

// A started child that the caller watches (in place of a running NSTask).
// isRunning() reaps the child once it has exited; a reaped child is never signalled again,
// so a recycled process identifier is never hit.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // leaves the process running: release() is the normal end

  pid_t pid() const { return pid_; }
  bool isRunning();
  // Sends `signal` if the child has not been reaped; false when nothing was sent.
  bool signal(int signal);
  // Gives the process up without stopping or waiting for it.
  void release() { pid_ = -1; reaped_ = true; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace plovane::platform
