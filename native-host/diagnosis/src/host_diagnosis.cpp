/*
 * Retraces the host's steps and returns one sentence for the first that fails: finding the
 * directory, reading the descriptor, accepting it, then a /ping with its token. Each step relies
 * on the one before having passed. The exchange happens now, so it can succeed although the host
 * failed earlier, and that case has its own sentence.
 */
#include "plovane/host/diagnosis/host_diagnosis.h"

#include "plovane/host/diagnosis/framed_probe.h"
#include "plovane/host/diagnosis/host_view.h"

namespace plovane::host::diagnosis {

std::string explainHostUnavailable() {
  const HostView view = hostView(std::nullopt);
  if (view.path.empty()) return "no data directory: HOME is unset and PLOVANE_USER_DATA_DIR is not set";
  // hostView fills text whenever path is set, so the optional can be dereferenced here.
  if (!*view.text) {
    if (view.text->error().code == std::errc::no_such_file_or_directory) return "no descriptor at " + view.path;
    return "descriptor " + view.path + " unreadable: " + view.text->error().message;
  }
  if (!view.descriptor) return "descriptor " + view.path + " unusable: " + view.rejection;

  // The cast loses nothing, because a descriptor is set only when its port lies between 1 and
  // 65535.
  const auto port = static_cast<std::uint16_t>(view.descriptor->Port);
  const std::string where = "port " + std::to_string(port);
  const FramedOutcome outcome = exchangeFrame(port, envelopeFor("/ping", &view.descriptor->Token));
  switch (outcome.end) {
    case FramedEnd::refused:
      return where + " closed: nothing listens on 127.0.0.1:" + std::to_string(port) + " (" + view.path +
             " is stale, or the desktop application is not running)";
    case FramedEnd::timedOut:
      return describe(outcome) + " on " + where + ": " + kSilentPortAdvice;
    case FramedEnd::httpAnswer:
    case FramedEnd::tlsAnswer:
      return describe(outcome) + " (" + where + "): " + otherProgramAdvice(outcome);
    case FramedEnd::answered:
      if (isTokenRefusal(static_cast<int>(outcome.response.Status))) return kTokenRefusedExplanation;
      return "the desktop application answers on " + where + " now (status " +
             std::to_string(outcome.response.Status) + "); it was not reachable when the host tried";
    // Takes the ends without advice of their own, such as a connection cut early or a response
    // that cannot be decoded.
    default:
      return "the answer on " + where + " is unusable: " + describe(outcome);
  }
}

}  // namespace plovane::host::diagnosis
