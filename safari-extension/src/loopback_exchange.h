#pragma once
// One connection to the desktop application's loopback port, for one attempt. The socket is
// non-blocking: a send or receive is made at once and the event loop is waited on only when the
// peer is not ready yet, so an exchange that meets no wait costs no more system calls than a
// plain blocking one. Every wait ends at the limit in force; a wait that reaches it ends the
// attempt with `boost::beast::error::timeout`.
//
// Like any socket, one exchange is used by one coroutine, on an event loop run by one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace plovane::safari {

class LoopbackExchange {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ErrorCode = boost::system::error_code;

  explicit LoopbackExchange(const boost::asio::any_io_executor& executor);
  ~LoopbackExchange();
  LoopbackExchange(const LoopbackExchange&) = delete;
  LoopbackExchange& operator=(const LoopbackExchange&) = delete;

  // The limit of the waits that follow. Limits only move later: the one timer of the exchange is
  // set once, for the first limit, and moved on only if the exchange is still waiting then.
  void limitWaitsTo(TimePoint limit);

  // Connects to 127.0.0.1:`port`; the connection may still be in progress when this returns, and
  // the first send finds out how it went.
  ErrorCode connect(std::uint16_t port);
  boost::asio::awaitable<ErrorCode> sendAll(std::string_view bytes);
  // What has arrived, at most `into`'s size; `boost::asio::error::eof` once the peer has closed.
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> receiveSome(boost::asio::mutable_buffer into);
  // Closes the connection; nothing more is sent or received.
  void close() noexcept;

 private:
  struct Connection;
  // Waits for the socket to be ready, until the limit in force; sets the timer on the first wait.
  boost::asio::awaitable<ErrorCode> waitUntil(boost::asio::socket_base::wait_type readiness);
  // Waits for a connection still being made, and learns how it went.
  boost::asio::awaitable<ErrorCode> awaitConnection();

  // Shared with the timer's handler, which may run after the exchange has ended.
  std::shared_ptr<Connection> connection_;
  bool connecting_ = false;
};

}  // namespace plovane::safari
