#pragma once
// A program run by a test as its child: its standard streams on pipes (or the null device, or
// the test's own), written and read with deadlines, and killed and reaped if the test ends first.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system_calls.h"

namespace plovane::testing {

enum class Stream { pipe, null, inherit };

struct ChildOptions {
  std::vector<std::string> argv;                         // argv[0] is the program's path
  std::optional<std::vector<std::string>> environment;   // nothing: the test's own environment
  std::optional<std::filesystem::path> workingDirectory;
  Stream input = Stream::pipe;
  Stream output = Stream::pipe;
  Stream error = Stream::inherit;
  // Further descriptors for the child: (ours, its number in the child), e.g. a readiness pipe.
  std::vector<std::pair<int, int>> passed;
};

class ChildProcess {
 public:
  using Milliseconds = std::chrono::milliseconds;

  explicit ChildProcess(ChildOptions options);  // throws std::runtime_error when it cannot start
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Standard input.
  bool write(std::string_view bytes);
  void closeInput();

  // Standard output: exactly `n` bytes, or one line (without its newline); nothing when the
  // output ends or the time runs out first.
  std::optional<std::string> readExactly(std::size_t n, Milliseconds limit = std::chrono::seconds(30));
  std::optional<std::string> readLine(Milliseconds limit = std::chrono::seconds(30));
  // True when standard output ends with no further byte within `limit`.
  bool outputEnds(Milliseconds limit = std::chrono::seconds(10));
  void closeOutput();

  // Everything on standard error up to its end (call after the child has exited).
  std::string readError();

  void signal(int number) const;
  // The raw wait status, and the child's resource use when asked; nothing when it has not
  // ended within `limit`.
  std::optional<int> waitExit(Milliseconds limit = std::chrono::seconds(30), rusage* usage = nullptr);
  // The exit status of a normal exit; -1 for a signal or no exit within `limit`.
  int exitCode(Milliseconds limit = std::chrono::seconds(30));

 private:
  bool fill(std::size_t atLeast, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string buffered_;
};

}  // namespace plovane::testing
