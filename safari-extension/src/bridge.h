#pragma once
// What the handler asks of the desktop application: one bridge per message, which forwards the
// message once per attempt and turns the answer into a reply record.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "bridge_request.h"
#include "plovane/common/result.h"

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
  // One attempt: the desktop application's reply record; the transport's own error, or
  // `unavailable` when the answer is unusable.
  virtual boost::asio::awaitable<Result<ReplyRecord>> send(const SafariBridgeRequest& request) = 0;
  // Ends the session once the message has been answered; later sends fail with `unavailable`.
  virtual void finishTasksAndInvalidate() = 0;
};

class BridgeFactory {
 public:
  virtual ~BridgeFactory() = default;
  // Throws what making a bridge throws (no memory).
  virtual std::unique_ptr<Bridge> makeBridge() = 0;
};

}  // namespace plovane::safari
