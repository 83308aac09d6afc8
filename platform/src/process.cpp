/*
 * Starts programs through posix_spawn and tracks a started one by its pid. spawnProcess turns a
 * request into spawn attributes, file actions, an argument array and an environment, then returns
 * the pid or the error number; environmentWithout makes a list of the kind a request's environment
 * takes. ChildProcess polls with waitpid, which also reaps the child once it has exited. From then
 * on it refuses to signal, because the system may give the same pid to an unrelated process.
 */
#include "plovane/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace plovane::platform {

namespace {

// Owns the spawn attribute and file-action objects for one start.
class SpawnSetup {
 public:
  // Each init result is kept so that the destructor destroys just the objects that were set up;
  // ready() is false if either failed.
  SpawnSetup() {
    attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrReady_) ::posix_spawnattr_destroy(&attr_);
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ready() const { return attrReady_ && actionsReady_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrReady_ = false;
  bool actionsReady_ = false;
};

// Returns 0 or an error number. The child performs the file actions in the order they are added
// here, so closing the other descriptors comes last: the dup2 sources must still be open when they
// are copied.
int configure(SpawnSetup& setup, const SpawnRequest& request) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.newSession == NewSession::yes) flags |= POSIX_SPAWN_SETSID;
  if (int rc = ::posix_spawnattr_setflags(setup.attr(), flags)) return rc;

  // Signals the caller ignores would stay ignored across exec, and its blocked mask would be
  // inherited, so the child gets default actions and an empty mask.
  sigset_t all;
  sigfillset(&all);
  if (int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all)) return rc;
  sigset_t none;
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setsigmask(setup.attr(), &none)) return rc;

  struct Stream {
    int fd;
    StreamMode mode;
    int descriptor;
  };
  const Stream streams[] = {
      {STDIN_FILENO, request.standardInput, request.standardInputDescriptor},
      {STDOUT_FILENO, request.standardOutput, request.standardOutputDescriptor},
      {STDERR_FILENO, request.standardError, request.standardErrorDescriptor},
  };
  // A stream in any other mode gets no action, so the child keeps the caller's descriptor for it.
  for (const Stream& stream : streams) {
    if (stream.mode == StreamMode::descriptor) {
      if (stream.descriptor < 0) return EBADF;
      if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), stream.descriptor, stream.fd))
        return rc;
    } else if (stream.mode == StreamMode::null) {
      int openFlags = stream.fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(setup.actions(), stream.fd, "/dev/null", openFlags, 0))
        return rc;
    }
  }
  // Runs before exec, so a relative program path containing a slash, such as ./tool, is resolved
  // against this directory.
  if (!request.workingDirectory.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(),
                                                        request.workingDirectory.c_str()))
      return rc;
  }
  // Only the three standard streams reach the child: any other descriptor the caller holds
  // without close-on-exec (a file or pipe it inherited from whoever started it) would
  // otherwise live on in a program that never knew about it.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1))
    return rc;
  return 0;
}

// The pointers lead into the strings themselves, so `strings` must outlive the result and stay
// unmodified. A null pointer ends the array, as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<pid_t> spawnProcess(const SpawnRequest& request) {
  if (request.program.empty()) return Error::system(ENOENT);
  SpawnSetup setup;
  if (!setup.ready()) return Error::system(ENOMEM);
  if (int rc = configure(setup, request)) return Error::system(rc);

  // The program name becomes argv[0]: program "ls" with arguments {"-l"} gives {"ls", "-l",
  // nullptr}.
  std::vector<std::string> argvStrings;
  argvStrings.reserve(request.arguments.size() + 1);
  argvStrings.push_back(request.program);
  argvStrings.insert(argvStrings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv = pointersTo(argvStrings);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** environment = environ;
  // Without a list the child gets the caller's environment; a list that is present but empty gives
  // it no variables at all.
  if (request.environment) {
    envStrings = *request.environment;
    envp = pointersTo(envStrings);
    environment = envp.data();
  }

  pid_t pid = -1;
  const bool searchPath = request.program.find('/') == std::string::npos;
  int rc = searchPath
               ? ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attr(),
                                argv.data(), environment)
               : ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attr(),
                               argv.data(), environment);
  // The spawn calls return the error number instead of setting errno.
  if (rc != 0) return Error::system(rc);
  return pid;
}

std::vector<std::string> environmentWithout(const std::string& name) {
  std::vector<std::string> result;
  // The "=" makes the match exact: removing "PATH" drops "PATH=/bin" but keeps "PATH_EXTRA=x".
  const std::string prefix = name + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, prefix.size()) == prefix) continue;
    result.emplace_back(text);
  }
  return result;
}

// The source is left with pid -1 and marked reaped, so just one object goes on polling and
// signalling the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, true);
  return *this;
}

// WNOHANG makes this a poll: waitpid gives 0 while the child runs, its pid once it has exited, and
// -1 on error, where EINTR alone is retried.
bool ChildProcess::isRunning() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  // Exited and reaped now, or no longer our child: either way it must not be signalled.
  reaped_ = true;
  return false;
}

bool ChildProcess::signal(int signal) {
  // kill treats 0 and negative pids as process groups, and -1 as every process it may signal, so
  // those values must not get through.
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, signal) == 0;
}

}  // namespace plovane::platform
