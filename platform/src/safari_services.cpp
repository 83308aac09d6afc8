// Safari's stand-in: answers from the state file named by PLOVANE_SAFARI_STANDIN on a thread
// of its own.
#include "plovane/platform/safari_services.h"

#include <fcntl.h>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "safari_standin.h"
#include "serial_queue.h"

namespace plovane::platform {

namespace {

// A state file describes a few extensions; anything larger or deeper is not one.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;
constexpr unsigned kMaxStateFileDepth = 8;
// A delay is there to keep a request in flight for a test, not to stall Safari's thread.
constexpr std::int64_t kMaxDelayMs = 60'000;

// What Safari does with one request, as the state file describes it.
struct Answer {
  std::optional<SafariExtensionState> state;
  std::optional<Error> error;
  bool neverAnswer = false;
  std::chrono::milliseconds delay{0};
  std::string requestLog;
};

Answer failed(const char* message, ErrorKind kind) {
  Answer answer;
  answer.error = Error::fixed(message, kind);
  return answer;
}

Answer malformed() { return failed("Safari state file malformed", ErrorKind::invalid); }

// Reads the state file's answer for `identifier`. Keys the file does not define are
// ignored; a key of the wrong type makes the whole file malformed.
Answer answerFor(const std::string& identifier) {
  const char* path = std::getenv(kSafariStandInVariable);
  if (!path || !*path) return failed("no Safari state file", ErrorKind::notFound);
  auto text = readWholeFile(path, kMaxStateFileBytes);
  if (!text) return failed("Safari state file unreadable", ErrorKind::failed);

  boost::json::parse_options options;
  options.max_depth = kMaxStateFileDepth;
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(*text, ec, {}, options);
  if (ec || !root.is_object()) return malformed();
  const boost::json::object& file = root.get_object();

  Answer answer;
  if (const auto* never = file.if_contains("neverAnswer")) {
    if (!never->is_bool()) return malformed();
    answer.neverAnswer = never->get_bool();
  }
  if (const auto* delay = file.if_contains("delayMs")) {
    if (!delay->is_int64() || delay->get_int64() < 0 || delay->get_int64() > kMaxDelayMs) {
      return malformed();
    }
    answer.delay = std::chrono::milliseconds(delay->get_int64());
  }
  if (const auto* log = file.if_contains("requestLog")) {
    if (!log->is_string()) return malformed();
    answer.requestLog = std::string(log->get_string());
  }
  const auto* extensions = file.if_contains("extensions");
  if (extensions && !extensions->is_object()) return malformed();
  const auto* entry = extensions ? extensions->get_object().if_contains(identifier) : nullptr;
  if (!entry) {
    answer.error = Error::fixed("no such extension", ErrorKind::notFound);
    return answer;
  }
  if (!entry->is_object()) return malformed();
  if (const auto* enabled = entry->get_object().if_contains("enabled")) {
    if (!enabled->is_bool()) return malformed();
    answer.state = SafariExtensionState{enabled->get_bool()};
  }
  if (const auto* error = entry->get_object().if_contains("error")) {
    if (!error->is_string()) return malformed();
    answer.error = Error::fixed(std::string(error->get_string()));
  }
  return answer;
}

// One line per request, for tests that check which requests were made and in what order.
// The log is an aid, not part of the answer: a log that cannot be written is skipped.
void appendToRequestLog(const std::string& log, std::string_view request,
                        const std::string& identifier) {
  if (log.empty()) return;
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  std::string line = std::string(request) + " " + identifier + "\n";
  (void)writeAll(fd.get(), line);
}

// Safari's own thread: requests are handled there one at a time, in the order they came. A
// handler that throws ends its own request only (the queue drops what a block throws).
// Making the queue throws std::system_error when its thread cannot start.
SerialQueue& safariQueue() {
  static SerialQueue* const queue = new SerialQueue();  // lives as long as the process
  return *queue;
}

// Handlers that Safari will never call stay held, as a service that never answers holds
// them; only Safari's thread touches these lists.
std::vector<ShowPreferencesHandler>& unansweredShowRequests() {
  static auto* const held = new std::vector<ShowPreferencesHandler>();
  return *held;
}
std::vector<ExtensionStateHandler>& unansweredStateRequests() {
  static auto* const held = new std::vector<ExtensionStateHandler>();
  return *held;
}

// What Safari answers to one request. Safari answers even when its own work fails: whatever
// is thrown while reading the state file becomes an error without a state, as an unreadable
// file does, so that the caller is never left waiting.
Answer consult(std::string_view request, const std::string& identifier) {
  Answer answer;
  try {
    answer = answerFor(identifier);
    appendToRequestLog(answer.requestLog, request, identifier);
  } catch (...) {
    answer = failed("Safari state file unreadable", ErrorKind::failed);
  }
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  return answer;
}

class StateFileSafari final : public Safari {
 public:
  void showPreferencesForExtension(const std::string& identifier,
                                   ShowPreferencesHandler handler) override;
  void getStateOfSafariExtension(const std::string& identifier,
                                 ExtensionStateHandler handler) override;
};

}  // namespace

Safari& systemSafari() noexcept {
  // Stateless and trivially destructible: made at compile time and never torn down.
  static constinit StateFileSafari safari;
  return safari;
}

void StateFileSafari::showPreferencesForExtension(const std::string& identifier,
                                                  ShowPreferencesHandler handler) {
  safariQueue().async([identifier, handler = std::move(handler)]() mutable {
    Answer answer = consult("showPreferences", identifier);
    if (answer.neverAnswer) {
      unansweredShowRequests().push_back(std::move(handler));
      return;
    }
    handler(std::move(answer.error));
  });
}

void StateFileSafari::getStateOfSafariExtension(const std::string& identifier,
                                                ExtensionStateHandler handler) {
  safariQueue().async([identifier, handler = std::move(handler)]() mutable {
    Answer answer = consult("getState", identifier);
    if (answer.neverAnswer) {
      unansweredStateRequests().push_back(std::move(handler));
      return;
    }
    handler(answer.state, std::move(answer.error));
  });
}

}  // namespace plovane::platform
