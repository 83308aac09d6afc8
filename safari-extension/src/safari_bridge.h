#pragma once
// The HTTP bridge client: forwards one admitted request to the desktop application's loopback
// HTTP port, found in the descriptor below the user's home directory, and turns the answer
// into a reply record.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge.h"
#include "plovane/safari/desktop_exchange.h"
#include "plovane/common/identifiers.h"

namespace plovane::safari {

class SafariBridge final : public Bridge {
 public:
  // The 32-letter identifier of the calling browser extension, sent with every request.
  static constexpr std::string_view clientID = kBrowserExtensionIdentifier;
  // `homeDirectory` is where ipc.json is looked up, afresh for every attempt.
  SafariBridge(SessionConfiguration configuration, std::string homeDirectory);

  boost::asio::awaitable<Result<ReplyRecord>> send(const SafariBridgeRequest& request) override;
  void finishTasksAndInvalidate() override { invalidated_ = true; }

 private:
  SessionConfiguration configuration_;
  std::string homeDirectory_;
  bool invalidated_ = false;
};

// Bridges with the session's own limits, to the desktop application of the user whose home
// directory is given.
class SafariBridgeFactory final : public BridgeFactory {
 public:
  explicit SafariBridgeFactory(std::string homeDirectory) : homeDirectory_(std::move(homeDirectory)) {}
  std::unique_ptr<Bridge> makeBridge() override;

 private:
  std::string homeDirectory_;
};

// The headers every request carries besides Host, Content-Type and Content-Length: the caller's
// identifier, a marker that the request comes from the bridge, and the descriptor's token.
inline constexpr std::string_view kExtensionHeader = "X-Plovane-Extension";
inline constexpr std::string_view kRequestHeader = "X-Plovane-Request";
inline constexpr std::string_view kRequestHeaderValue = "1";
inline constexpr std::string_view kSecretHeader = "X-Plovane-Bridge-Secret";
inline constexpr std::string_view kContentType = "application/json";

// A 1 MiB body could nest half a million levels, and the JSON reader recurses once per level:
// far deeper than any real answer, this still fits the smallest thread stack with room to spare.
inline constexpr int kMaxAnswerDepth = 1000;
// Interim (1xx) answers skipped before the final one; a peer sending a ninth is not answering.
inline constexpr int kMaxInterimAnswers = 8;

// Every part of an answer that is held while it is read has a limit of its own, so that a peer
// that never finishes one cannot make an attempt hold more than a few KiB besides the body. A
// part that passes its limit makes the answer unusable at once.
// The status line ("HTTP/1.1 200 OK"): a few dozen bytes in any real answer.
inline constexpr std::size_t kMaxStatusLineBytes = 1024;
// The status line and the header fields together, as for the largest header the desktop
// application's HTTP server itself accepts.
inline constexpr std::size_t kMaxAnswerHeadBytes = 16 * 1024;
// One chunk-size line of a chunked body, its chunk extensions included.
inline constexpr std::size_t kMaxChunkLineBytes = 1024;
// The trailer fields after the last chunk.
inline constexpr std::size_t kMaxTrailerBytes = 8 * 1024;

// The checks on an answer body: at most 1 MiB, UTF-8, JSON whose top level is an object,
// nested at most kMaxAnswerDepth levels.
bool isAcceptableAnswerBody(std::string_view body);


}  // namespace plovane::safari
