#pragma once
// Runs registered hosts the way the browser starts them and asks each for one ping.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::manifest {

struct ProbeRequest {
  std::string hostPath;  // absolute
  std::string origin;    // "chrome-extension://<id>/", the host's only argument
  bool operator==(const ProbeRequest&) const = default;
};

struct ProbeOutcome {
  enum class Kind {
    desktopAnswered,    // a reply record with any status but 503
    desktopNotRunning,  // the host answered 503: the desktop application is not running
    noAnswer,           // no reply record: the host failed to start, ended or took too long
  };
  Kind kind = Kind::noAnswer;
  int status = 0;      // the reply's status when there was one
  std::string detail;  // why there was no answer; for a 503 or a refused token, what the host met
};

// What the host's answer to the ping (one frame's payload) says.
ProbeOutcome outcomeOfReply(std::string_view payload);

// The seam between the check and the processes it starts.
class HostProbe {
 public:
  virtual ~HostProbe() = default;
  // One outcome per request, in the same order.
  virtual std::vector<ProbeOutcome> pingAll(const std::vector<ProbeRequest>& requests) = 0;
};

// Starts every host at once, each in a process group of its own, with its own folder as working
// directory, the origin as its argument, the caller's environment and standard error on
// /dev/null; writes one framed {"route":"/ping"} to each, closes its input and reads one framed
// reply. All of it within one `timeout`, however many hosts: a host still running then is
// ended with its whole group. Every host is reaped on every path.
class ProcessHostProbe final : public HostProbe {
 public:
  explicit ProcessHostProbe(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::vector<ProbeOutcome> pingAll(const std::vector<ProbeRequest>& requests) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The message `check` sends through each host: the desktop application sees the route "/ping".
inline constexpr std::string_view kPingMessage = R"({"route":"/ping"})";

// Long enough for a host whose desktop application does not answer: 1.5 s to connect and 4 s
// for the exchange.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

}  // namespace plovane::manifest
