#pragma once
// Runs a registered host the way the browser starts it and asks it for one ping.

#include <chrono>
#include <string>

namespace plovane::manifest {

struct ProbeRequest {
  std::string hostPath;  // absolute
  std::string origin;    // "chrome-extension://<id>/", the host's only argument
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

// The seam between the check and the processes it starts.
class HostProbe {
 public:
  virtual ~HostProbe() = default;
  virtual ProbeOutcome ping(const ProbeRequest& request) = 0;
};

// Starts the host with its own folder as working directory, the origin as its argument, the
// caller's environment, standard error on /dev/null; writes one framed {"route":"/ping"},
// closes its input and reads one framed reply within `timeout`. The host is reaped on every
// path, and killed when it has not ended by then.
class ProcessHostProbe final : public HostProbe {
 public:
  explicit ProcessHostProbe(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ProbeOutcome ping(const ProbeRequest& request) override;

 private:
  std::chrono::milliseconds timeout_;
};

// Long enough for a host whose desktop application does not answer: 1.5 s to connect and 4 s
// for the exchange.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

}  // namespace plovane::manifest
