#include "plovane/manifest/host_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/json/parse.hpp>

#include "plovane/host/diagnosis/host_diagnosis.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/host/frame.h"
#include "plovane/platform/pipe.h"
#include "plovane/platform/process.h"

namespace plovane::manifest {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kFrameHeaderBytes = 4;
// Far above any reply record of a ping; a longer frame is not an answer.
constexpr std::uint32_t kMaxReplyBytes = 1024 * 1024;
constexpr int kDesktopNotRunning = 503;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

ProbeOutcome noAnswer(std::string detail) { return {ProbeOutcome::Kind::noAnswer, 0, std::move(detail)}; }

// The write end of the pipe that SIGCHLD is turned into while hosts run.
volatile sig_atomic_t childEndedFd = -1;

extern "C" void noteChildEnded(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(childEndedFd, &byte, 1);  // a full pipe already says it
  errno = saved;
}

// While it lives, the end of a child arrives as a byte on a pipe, so one poll waits for output
// and for ends alike; and a host that ends before reading its ping does not end this process
// by SIGPIPE. Both dispositions are put back afterwards.
class ChildEvents {
 public:
  static std::optional<ChildEvents> open() {
    Result<platform::Pipe> pipe = platform::makePipe();
    if (!pipe) return std::nullopt;
    for (int fd : {pipe->readEnd.get(), pipe->writeEnd.get()}) {
      if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return std::nullopt;
    }
    return std::optional<ChildEvents>(std::in_place, std::move(*pipe));
  }
  explicit ChildEvents(platform::Pipe pipe) : pipe_(std::move(pipe)) {
    childEndedFd = pipe_.writeEnd.get();
    struct sigaction onChild {};
    onChild.sa_handler = noteChildEnded;
    onChild.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&onChild.sa_mask);
    ::sigaction(SIGCHLD, &onChild, &previousChild_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe_);
  }
  ~ChildEvents() {
    ::sigaction(SIGCHLD, &previousChild_, nullptr);
    ::sigaction(SIGPIPE, &previousPipe_, nullptr);
    childEndedFd = -1;
  }
  ChildEvents(const ChildEvents&) = delete;
  ChildEvents& operator=(const ChildEvents&) = delete;

  int fd() const { return pipe_.readEnd.get(); }
  void drain() const {
    std::array<char, 64> bytes{};
    while (::read(fd(), bytes.data(), bytes.size()) > 0) {
    }
  }

 private:
  platform::Pipe pipe_;
  struct sigaction previousChild_ {};
  struct sigaction previousPipe_ {};
};

// One host being pinged.
struct Running {
  pid_t pid = -1;  // also its process group
  UniqueFd output;
  std::string received;
  std::optional<ProbeOutcome> outcome;  // decided by what it wrote, or by failing to start
  bool outputEnded = false;             // it closed its output before a whole reply
  bool reaped = false;

  bool reading() const { return output.valid(); }
  bool settled() const { return !reading() && reaped; }
};

Running start(const ProbeRequest& request) {
  Running running;
  running.reaped = true;
  Result<platform::Pipe> input = platform::makePipe();
  Result<platform::Pipe> output = platform::makePipe();
  if (!input || !output) {
    running.outcome = noAnswer("cannot make a pipe: " + (input ? output : input).error().message);
    return running;
  }
  // The browser's way: the host's folder as working directory, the origin as its argument,
  // standard streams only, every signal at its default. A group of its own, so that what it
  // starts can be ended with it.
  platform::SpawnRequest spawn;
  spawn.program = request.hostPath;
  spawn.arguments = {request.origin};
  spawn.workingDirectory = folderOf(request.hostPath);
  spawn.standardInput = platform::StreamMode::descriptor;
  spawn.standardInputDescriptor = input->readEnd.get();
  spawn.standardOutput = platform::StreamMode::descriptor;
  spawn.standardOutputDescriptor = output->writeEnd.get();
  spawn.newSession = platform::NewSession::yes;
  const Result<pid_t> started = platform::spawnProcess(spawn);
  if (!started) {
    running.outcome = noAnswer("the host did not start: " + started.error().message);
    return running;
  }
  running.pid = *started;
  running.reaped = false;
  running.output = std::move(output->readEnd);
  input->readEnd.reset();
  output->writeEnd.reset();
  // The ping, then the end of input: the host answers and ends, as after a one-shot message.
  // A frame this small fits in an empty pipe. A write that fails because the host has ended
  // decides nothing: a reply may still be there.
  (void)writeAll(input->writeEnd.get(),
                 host::encodeFrameLength(static_cast<std::uint32_t>(kPingMessage.size())) + std::string(kPingMessage));
  return running;
}

// Takes what the host wrote; stops reading at a whole reply or at anything that cannot be one.
void readFrom(Running& running) {
  std::size_t wanted = kFrameHeaderBytes - std::min(running.received.size(), kFrameHeaderBytes);
  if (wanted == 0) {
    const std::uint32_t length =
        host::decodeFrameLength(reinterpret_cast<const unsigned char*>(running.received.data()));
    wanted = kFrameHeaderBytes + length - running.received.size();
  }
  std::array<char, 64 * 1024> buffer{};
  const ssize_t n = ::read(running.output.get(), buffer.data(), std::min(wanted, buffer.size()));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    running.outputEnded = true;
    running.output.reset();
    return;
  }
  running.received.append(buffer.data(), static_cast<std::size_t>(n));
  if (running.received.size() < kFrameHeaderBytes) return;
  const std::uint32_t length = host::decodeFrameLength(reinterpret_cast<const unsigned char*>(running.received.data()));
  if (length == 0 || length > kMaxReplyBytes) {
    running.outcome = noAnswer("the host's reply is not a reply record");
  } else if (running.received.size() == kFrameHeaderBytes + length) {
    running.outcome = outcomeOfReply(std::string_view(running.received).substr(kFrameHeaderBytes));
  } else {
    return;
  }
  running.output.reset();
}

void reapIfEnded(Running& running) {
  if (running.reaped) return;
  pid_t done;
  do {
    done = ::waitpid(running.pid, nullptr, WNOHANG);
  } while (done < 0 && errno == EINTR);
  running.reaped = done != 0;  // ended now, or no longer ours to wait for
}

// Past the time limit: ends whatever of the host's group still runs or still holds its output,
// and reaps the host.
void endGroup(Running& running) {
  if (running.pid <= 0 || running.settled()) return;
  ::kill(-running.pid, SIGKILL);
  if (running.reaped) return;
  while (::waitpid(running.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  running.reaped = true;
}

}  // namespace

ProbeOutcome outcomeOfReply(std::string_view payload) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(payload, error);
  const boost::json::object* record = !error && value.is_object() ? &value.as_object() : nullptr;
  const boost::json::value* status = record ? record->if_contains("status") : nullptr;
  if (!status || !status->is_int64() || !record->contains("body"))
    return noAnswer("the host's reply is not a reply record");
  const int code = static_cast<int>(status->as_int64());
  // Asked at once, in the environment the host had: why it could not reach the application.
  if (code == kDesktopNotRunning)
    return {ProbeOutcome::Kind::desktopNotRunning, code, host::diagnosis::explainHostUnavailable()};
  return {ProbeOutcome::Kind::desktopAnswered, code,
          host::diagnosis::isTokenRefusal(code) ? std::string(host::diagnosis::kTokenRefusedExplanation) : std::string()};
}

std::vector<ProbeOutcome> ProcessHostProbe::pingAll(const std::vector<ProbeRequest>& requests) {
  std::optional<ChildEvents> events = ChildEvents::open();
  if (!events) return std::vector<ProbeOutcome>(requests.size(), noAnswer("cannot watch the host: no pipe"));
  std::vector<Running> hosts;
  hosts.reserve(requests.size());
  for (const ProbeRequest& request : requests) hosts.push_back(start(request));
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout_;

  for (;;) {
    for (Running& host : hosts) reapIfEnded(host);
    std::vector<pollfd> watched{{events->fd(), POLLIN, 0}};
    for (const Running& host : hosts) {
      if (host.reading()) watched.push_back({host.output.get(), POLLIN, 0});
    }
    const bool allSettled = std::all_of(hosts.begin(), hosts.end(), [](const Running& h) { return h.settled(); });
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (allSettled || left.count() <= 0) break;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (watched[0].revents != 0) events->drain();
    for (Running& host : hosts) {
      if (!host.reading()) continue;
      const auto it = std::find_if(watched.begin() + 1, watched.end(),
                                   [&](const pollfd& p) { return p.fd == host.output.get(); });
      if (it != watched.end() && it->revents != 0) readFrom(host);
    }
  }

  std::vector<ProbeOutcome> outcomes;
  outcomes.reserve(hosts.size());
  for (Running& host : hosts) {
    if (!host.outcome) {
      if (!host.outputEnded) host.outcome = noAnswer("the host did not answer within " + std::to_string(timeout_.count()) + " ms");
      else if (host.reaped) host.outcome = noAnswer("the host ended without a reply");
      else host.outcome = noAnswer("the host closed its output without a reply but still runs");
    }
    endGroup(host);
    outcomes.push_back(std::move(*host.outcome));
  }
  return outcomes;
}

}  // namespace plovane::manifest
