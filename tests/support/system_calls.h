#pragma once
// The Linux-only calls that tests, benchmarks and fuzz targets make, each behind one helper with
// its macOS counterpart named beside it: a macOS build of the tests rewrites this file and
// nothing else. scripts/check-platform-boundary.sh keeps such calls out of every other test file.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "plovane/common/unique_fd.h"

namespace plovane::testing {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec from the start, so that no child started meanwhile on
// another thread inherits them. macOS: pipe(), then fcntl(F_SETFD, FD_CLOEXEC) on each end.
inline PipeEnds closeOnExecPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

enum class Blocking { yes, no };

// A close-on-exec IPv4 stream socket. macOS: socket(), then fcntl(F_SETFD, FD_CLOEXEC) and, for
// Blocking::no, fcntl(F_SETFL, O_NONBLOCK).
inline UniqueFd tcpSocket(Blocking blocking = Blocking::yes) {
  return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0), 0));
}

// The next connection on `listener`, close-on-exec. macOS: accept(), then fcntl(F_SETFD,
// FD_CLOEXEC).
inline UniqueFd acceptConnection(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// An unnamed read-write file that lives in memory. macOS: mkstemp() in the temporary folder,
// unlinked at once.
inline UniqueFd anonymousFile(const char* name) { return UniqueFd(::memfd_create(name, MFD_CLOEXEC)); }

// A descriptor that turns readable when process `pid` ends, to poll beside others; invalid when
// the process no longer exists. macOS: a kqueue with EVFILT_PROC NOTE_EXIT on `pid` registered
// (a kqueue descriptor is itself pollable).
inline UniqueFd processEndDescriptor(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Blocks until process `pid` has ended, at most `limit` (it is left for its parent to reap); true
// when it has ended or no longer exists. A process descriptor turns readable when the process
// ends. macOS: kqueue with EVFILT_PROC NOTE_EXIT on `pid` (ESRCH: it has ended).
inline bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd process = processEndDescriptor(pid);
  if (!process.valid()) return errno == ESRCH;
  pollfd ended{process.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

// The peak resident memory of running process `pid` in KiB, from its status file; -1 when it
// cannot be read. macOS: proc_pid_rusage() RUSAGE_INFO_V4, ri_lifetime_max_phys_footprint.
inline long peakMemoryKiB(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// What descriptor `fd` of this process refers to: a file's path, or the system's name for a pipe
// or socket; empty when it is not open. macOS: fcntl(fd, F_GETPATH, buffer) (files only).
inline std::string descriptorTarget(int fd) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

// A shell command that prints what descriptor `fd` of the shell running it refers to, for the
// scripts that tests start in their children's place. macOS: lsof -a -p $$ -d FD -Fn, the
// line that starts with n, without it.
inline std::string shellDescriptorTarget(int fd) { return "readlink /proc/$$/fd/" + std::to_string(fd); }

// How many children of process `parent` have ended and were never reaped. macOS:
// proc_listchildpids(parent), then proc_pidinfo(PROC_PIDTBSDINFO) on each: pbi_status SZOMB.
inline int unreapedChildren(pid_t parent) {
  int zombies = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so parse after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state == 'Z') ++zombies;
  }
  return zombies;
}

// Reports changes in one folder: an entry created, renamed in, written or closed after writing.
// macOS: kqueue with EVFILT_VNODE NOTE_WRITE on the folder opened O_EVTONLY (entries added or
// renamed in), and NOTE_WRITE | NOTE_EXTEND on each file whose writes the test awaits.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder) : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    constexpr std::uint32_t kChanges = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
    if (watch_.valid() && ::inotify_add_watch(watch_.get(), folder.c_str(), kChanges) < 0) watch_.reset();
  }

  bool valid() const { return watch_.valid(); }
  // Readable when a change is waiting, to poll beside other descriptors; drain() takes the changes.
  int fd() const { return watch_.get(); }
  void drain() {
    char events[4096];
    while (::read(watch_.get(), events, sizeof events) > 0) {
    }
  }

  // Blocks until the next change or `deadline`; true for a change.
  bool awaitChange(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!watch_.valid() || left.count() <= 0) return false;
    pollfd ready{watch_.get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    drain();
    return true;
  }

 private:
  UniqueFd watch_;
};

// Whether starting a program that does not exist fails in posix_spawn itself, as the C library
// makes it; a user-mode emulator (qemu) runs the child as a plain fork, so the failed exec shows
// only in the child's exit status. macOS: the same call.
inline bool spawnReportsFailedExec() {
  char name[] = "plovane-no-such-program";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/nonexistent/plovane-no-such-program", nullptr, nullptr, argv, envp) != 0) return true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Checks `done` now and after each change in `folder` until it holds or `limit` has passed; true
// when it holds. For what another process makes appear (files, lines in a file).
inline bool awaitInFolder(const std::filesystem::path& folder, const std::function<bool()>& done,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  FolderWatch watch(folder);  // before the first look, so that no change falls between the two
  while (!done())
    if (!watch.awaitChange(deadline)) return done();
  return true;
}

}  // namespace plovane::testing
