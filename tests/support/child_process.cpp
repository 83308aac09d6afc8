/*
 * Starts a program with posix_spawn and lets a test talk to it through pipes, with time limits on
 * reading its output and waiting for its exit. The constructor turns the requested stream modes
 * into file actions, spawns the child and keeps the test's pipe ends. Output passes through one
 * buffer, buffered_, which fill() extends and the read methods consume, so surplus bytes wait for
 * the next call. Once the exit status is collected, pid_ becomes -1 and later signals and waits do
 * nothing.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char** environ;

namespace plovane::testing {

namespace {

// Resetting to -1 makes a second call harmless, as when the destructor follows closeInput().
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The two ends of a pipe that carries one of the child's standard streams.
struct StreamPipe {
  int ours = -1;
  int theirs = -1;
};

// Connects one of the child's standard streams as asked.
StreamPipe attach(posix_spawn_file_actions_t* actions, Stream mode, int target, bool childReads) {
  // Without a file action the child shares the test's own stream; both ends stay -1, so nothing is
  // closed later.
  if (mode == Stream::inherit) return {};
  if (mode == Stream::null) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
    return {};
  }
  auto ends = closeOnExecPipe();
  if (!ends.read.valid()) throw std::runtime_error("pipe");
  const int reading = ends.read.release();
  const int writing = ends.write.release();
  // For standard input the child reads, so the test keeps the writing end; for output and error it
  // is the reverse.
  const StreamPipe pipe = childReads ? StreamPipe{writing, reading} : StreamPipe{reading, writing};
  posix_spawn_file_actions_adddup2(actions, pipe.theirs, target);
  return pipe;
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const StreamPipe in = attach(&actions, options.input, 0, true);
  const StreamPipe out = attach(&actions, options.output, 1, false);
  const StreamPipe err = attach(&actions, options.error, 2, false);
  // File actions run in the order added, so a passed descriptor aimed at 0, 1 or 2 replaces the
  // stream set up above.
  for (const auto& [ours, theirs] : options.passed) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  if (options.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());

  // These pointers refer to strings inside `options`, which must stay alive and unmodified until
  // the spawn.
  std::vector<char*> args;
  for (auto& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (auto& e : *options.environment) env.push_back(e.data());
    env.push_back(nullptr);
  }
  // There is no PATH search, so argv[0] must be a path; the error comes back as the return value.
  const int rc = ::posix_spawn(&pid_, options.argv.at(0).c_str(), &actions, nullptr, args.data(),
                               options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);

  // The child has its own copies now; the test keeps only its ends.
  for (const StreamPipe& pipe : {in, out, err})
    if (pipe.theirs >= 0) ::close(pipe.theirs);
  input_ = in.ours;
  output_ = out.ours;
  error_ = err.ours;
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv.at(0));
  }
}

// Kills a child not yet reaped and waits for it, so no zombie remains.
ChildProcess::~ChildProcess() {
  closeIfOpen(input_);
  closeIfOpen(output_);
  closeIfOpen(error_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() { closeIfOpen(input_); }
void ChildProcess::closeOutput() { closeIfOpen(output_); }

// The deadline is absolute, so repeated reads share one time budget. On false, bytes already
// received stay in buffered_.
bool ChildProcess::fill(std::size_t atLeast, std::chrono::steady_clock::time_point deadline) {
  while (buffered_.size() < atLeast) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd entry{output_, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the check first.
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ChildProcess::readExactly(std::size_t n, Milliseconds limit) {
  if (!fill(n, std::chrono::steady_clock::now() + limit)) return std::nullopt;
  std::string taken = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return taken;
}

// With "ab\ncd" buffered, it returns "ab" and leaves "cd".
std::optional<std::string> ChildProcess::readLine(Milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // Asking for one byte more than is held forces a new read; an unterminated last line gives
    // nullopt.
    if (!fill(buffered_.size() + 1, deadline)) return std::nullopt;
  }
}

bool ChildProcess::outputEnds(Milliseconds limit) {
  if (!buffered_.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  pollfd entry{output_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
  char byte;
  return ::read(output_, &byte, 1) == 0;
}

// Blocks until every writer has closed the error pipe; gives an empty string when error was not
// piped.
std::string ChildProcess::readError() {
  std::string all;
  char chunk[4096];
  ssize_t n;
  while (error_ >= 0 && (n = ::read(error_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitExit(Milliseconds limit, rusage* usage) {
  if (pid_ <= 0) return std::nullopt;
  (void)awaitProcessEnd(pid_, limit);
  int status = 0;
  // WNOHANG keeps a child that outlived the limit from blocking the test; it can be waited for
  // again.
  if (::wait4(pid_, &status, WNOHANG, usage) != pid_) return std::nullopt;
  pid_ = -1;
  return status;
}

int ChildProcess::exitCode(Milliseconds limit) {
  const auto status = waitExit(limit);
  // A child ended by a signal gives -1, as does a timeout.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace plovane::testing
