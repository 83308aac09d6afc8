#pragma once
// One attempt of the Safari bridge at the desktop application's loopback HTTP port, exactly as
// PlovaneSafari makes it: its request headers, its time limits, its interim-answer handling, its
// limits on every part of the answer and its check of the body. The bridge itself and the tools
// that judge a desktop application (plovane-doctor) run this same code.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::safari {

// The largest POST body the bridge forwards, and the largest answer body it accepts.
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

// The longest wait for data, and the longest whole attempt.
inline constexpr std::chrono::milliseconds kTimeoutIntervalForRequest{3000};
inline constexpr std::chrono::milliseconds kTimeoutIntervalForResource{5000};

// The session's limits. Beyond these the session keeps nothing: no cookie store (no cookie is
// sent or kept), no response cache, no proxy (the connection goes straight to 127.0.0.1), and
// no redirect is followed (a 3xx answer is the final response).
struct SessionConfiguration {
  std::chrono::milliseconds timeoutIntervalForRequest = kTimeoutIntervalForRequest;
  std::chrono::milliseconds timeoutIntervalForResource = kTimeoutIntervalForResource;
};

struct DesktopRequest {
  std::string method;               // "GET" or "POST"
  std::string route;                // an absolute path, e.g. "/version"
  std::optional<std::string> body;  // sent as it is
  // One X-Plovane-Bridge-Secret line for each: the bridge sends the descriptor's token once, or
  // none when it has none; a tool may send others to see that they are refused.
  std::vector<std::string> secrets;
};

// How an attempt ended.
struct DesktopAnswer {
  enum class End {
    answered,     // a usable answer: `status` and `body`
    unusable,     // an answer the bridge refuses: `refusal` says which of its rules
    transport,    // the connection failed, closed early or stayed silent: `transportError`
  };
  End end = End::transport;
  std::int64_t status = 0;
  std::string body;
  std::string refusal;
  boost::system::error_code transportError;

  // The transport's end was a wait that reached a time limit.
  bool timedOut() const;
};

// True when `token` can be sent as a header value (no control characters but tab); the bridge
// sends nothing for a token that cannot.
bool isValidHeaderValue(std::string_view token);

// One attempt to 127.0.0.1:`port`, on the caller's event loop.
boost::asio::awaitable<DesktopAnswer> exchangeWithDesktop(std::uint16_t port, const DesktopRequest& request,
                                                          SessionConfiguration configuration);

// The same attempt on an event loop of its own, for tools; returns when the attempt has ended.
DesktopAnswer exchangeWithDesktopNow(std::uint16_t port, const DesktopRequest& request,
                                     SessionConfiguration configuration = {});

}  // namespace plovane::safari
