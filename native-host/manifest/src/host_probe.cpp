#include "plovane/manifest/host_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>

#include "host_diagnosis.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/host/frame.h"
#include "plovane/platform/process.h"

namespace plovane::manifest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing = R"({"route":"/ping"})";
// Far above any reply record of a ping; a longer frame is not an answer.
constexpr std::uint32_t kMaxReplyBytes = 1024 * 1024;
constexpr int kDesktopNotRunning = 503;

std::string errorText(int error) { return std::generic_category().message(error); }

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

enum class ReadEnd { whole, ended, timedOut };

// Reads exactly `count` bytes before `deadline`.
ReadEnd readExactly(int fd, char* into, std::size_t count, Clock::time_point deadline) {
  while (count > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::timedOut;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadEnd::timedOut;
    if (ready < 0) return ReadEnd::ended;
    const ssize_t n = ::read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::ended;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return ReadEnd::whole;
}

// The status of a reply record {"body":"...","status":N}, or nothing.
std::optional<int> replyStatus(std::string_view payload) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(payload, error);
  if (error || !value.is_object()) return std::nullopt;
  const boost::json::value* status = value.as_object().if_contains("status");
  if (!status || !status->is_int64() || !value.as_object().contains("body")) return std::nullopt;
  return static_cast<int>(status->as_int64());
}

// Waits for the child to end until `deadline`, then kills it; always reaps it.
void reap(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) break;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A host that ends before reading its ping must not end the caller by SIGPIPE.
class IgnoreBrokenPipes {
 public:
  IgnoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoreBrokenPipes() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  IgnoreBrokenPipes(const IgnoreBrokenPipes&) = delete;
  IgnoreBrokenPipes& operator=(const IgnoreBrokenPipes&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace

ProbeOutcome ProcessHostProbe::ping(const ProbeRequest& request) {
  auto noAnswer = [](std::string detail) {
    return ProbeOutcome{ProbeOutcome::Kind::noAnswer, 0, std::move(detail)};
  };
  std::array<int, 2> input{-1, -1};
  std::array<int, 2> output{-1, -1};
  if (::pipe2(input.data(), O_CLOEXEC) != 0) return noAnswer("cannot make a pipe: " + errorText(errno));
  UniqueFd inputRead(input[0]), inputWrite(input[1]);
  if (::pipe2(output.data(), O_CLOEXEC) != 0) return noAnswer("cannot make a pipe: " + errorText(errno));
  UniqueFd outputRead(output[0]), outputWrite(output[1]);

  // The browser's way: the host's folder as working directory, the origin as its argument,
  // standard streams only, every signal at its default (SIGPIPE is ignored here; the host must
  // not inherit that).
  platform::SpawnRequest spawn;
  spawn.program = request.hostPath;
  spawn.arguments = {request.origin};
  spawn.workingDirectory = folderOf(request.hostPath);
  spawn.standardInput = platform::StreamMode::descriptor;
  spawn.standardInputDescriptor = inputRead.get();
  spawn.standardOutput = platform::StreamMode::descriptor;
  spawn.standardOutputDescriptor = outputWrite.get();
  const Result<pid_t> started = platform::spawnProcess(spawn);
  if (!started) return noAnswer("the host did not start: " + started.error().message);
  const pid_t pid = *started;
  inputRead.reset();
  outputWrite.reset();
  const Clock::time_point deadline = Clock::now() + timeout_;

  // The ping, then the end of input: the host answers and ends, as after a one-shot message.
  IgnoreBrokenPipes ignoreBrokenPipes;
  // A write that fails because the host has ended decides nothing: a reply may still be there.
  (void)writeAll(inputWrite.get(), host::encodeFrameLength(static_cast<std::uint32_t>(kPing.size())) + std::string(kPing));
  inputWrite.reset();
  ProbeOutcome outcome = noAnswer("the host ended without a reply");
  std::array<unsigned char, 4> header{};
  const ReadEnd headerEnd =
      readExactly(outputRead.get(), reinterpret_cast<char*>(header.data()), header.size(), deadline);
  if (headerEnd == ReadEnd::whole) {
    const std::uint32_t length = host::decodeFrameLength(header.data());
    std::string payload(length <= kMaxReplyBytes ? length : 0, '\0');
    const std::optional<int> status =
        length > 0 && length <= kMaxReplyBytes &&
                readExactly(outputRead.get(), payload.data(), length, deadline) == ReadEnd::whole
            ? replyStatus(payload)
            : std::nullopt;
    if (!status) {
      outcome = noAnswer("the host's reply is not a reply record");
    } else if (*status == kDesktopNotRunning) {
      // Asked at once, in the environment the host had: why it could not reach the application.
      outcome = {ProbeOutcome::Kind::desktopNotRunning, *status, doctor::explainHostUnavailable()};
    } else {
      outcome = {ProbeOutcome::Kind::desktopAnswered, *status,
                 doctor::isTokenRefusal(*status) ? std::string(doctor::kTokenRefusedExplanation) : std::string()};
    }
  } else if (headerEnd == ReadEnd::timedOut) {
    outcome = noAnswer("the host did not answer within " + std::to_string(timeout_.count()) + " ms");
  }
  outputRead.reset();
  reap(pid, std::max(deadline, Clock::now() + std::chrono::milliseconds(500)));
  return outcome;
}

}  // namespace plovane::manifest
