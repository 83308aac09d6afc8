#pragma once
// The HTTP bridge client: forwards one admitted request to the desktop application's loopback
// HTTP port and turns the answer into a reply record.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bridge_request.h"

namespace plovane::safari {

// What the extension gets back for a message: a status code and a body of JSON text.
struct ReplyRecord {
  std::int64_t status = 0;
  std::string body;
  bool operator==(const ReplyRecord&) const = default;
};

// One bridge per extension message, used for each of its attempts, one after another.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // One attempt: reads the descriptor afresh, makes one HTTP exchange, checks the answer.
  virtual boost::asio::awaitable<BridgeResult<ReplyRecord>> send(const SafariBridgeRequest& request) = 0;
  // Ends the session once the message has been answered; later sends fail with `unavailable`.
  virtual void finishTasksAndInvalidate() = 0;
};

// The session's limits. Beyond these the session keeps nothing: no cookie store (no cookie is
// sent or kept), no response cache, no proxy (the connection goes straight to 127.0.0.1), and
// no redirect is followed (a 3xx answer is the final response).
struct SessionConfiguration {
  std::chrono::milliseconds timeoutIntervalForRequest{3000};   // longest wait for data
  std::chrono::milliseconds timeoutIntervalForResource{5000};  // a whole attempt
};

class SafariBridge final : public Bridge {
 public:
  // The 32-letter identifier of the calling browser extension, sent with every request.
  static constexpr std::string_view clientID = "hbkdmcaofpgnielhjcbadkmfoepgnlia";
  // The request's own timeout; the session's 5-second limit always ends an attempt first.
  static constexpr std::chrono::seconds requestTimeout{60};

  SafariBridge();
  // For tests: other limits, and the home directory in which ipc.json is looked up.
  SafariBridge(SessionConfiguration configuration, std::function<std::string()> homeDirectory);

  boost::asio::awaitable<BridgeResult<ReplyRecord>> send(const SafariBridgeRequest& request) override;
  void finishTasksAndInvalidate() override { invalidated_ = true; }
  bool isInvalidated() const { return invalidated_; }

 private:
  SessionConfiguration configuration_;
  std::function<std::string()> homeDirectory_;
  bool invalidated_ = false;
};

// A 1 MiB body could nest half a million levels, and the JSON reader recurses once per level:
// far deeper than any real answer, this still fits the smallest thread stack with room to spare.
inline constexpr int kMaxAnswerDepth = 1000;
// Interim (1xx) answers skipped before the final one; a peer sending more is not answering.
inline constexpr int kMaxInterimAnswers = 8;

// The checks on an answer body: at most 1 MiB, UTF-8, JSON whose top level is an object,
// nested at most kMaxAnswerDepth levels.
bool isAcceptableAnswerBody(std::string_view body);

// True when `token` can be sent as a header value (no control characters but tab).
bool isValidHeaderValue(std::string_view token);

}  // namespace plovane::safari
