#include "loopback_exchange.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>

namespace plovane::safari {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = LoopbackExchange::ErrorCode;

namespace {

bool isNotReady(const ErrorCode& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

ErrorCode systemError(int number) { return ErrorCode(number, asio::error::get_system_category()); }

}  // namespace

struct LoopbackExchange::Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}

  // Sets the timer for the limit in force. When it rings before that limit (the limit moved on
  // meanwhile), it is set again; at the limit, the waits under way end.
  void arm() {
    armed = true;
    timer.expires_at(limit);
    timer.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // the exchange has ended
      if (std::chrono::steady_clock::now() < self->limit) return self->arm();
      self->expired = true;
      ErrorCode ignored;
      self->socket.cancel(ignored);
    });
  }

  tcp::socket socket;
  asio::steady_timer timer;
  TimePoint limit = TimePoint::max();
  bool armed = false;
  bool expired = false;
};

LoopbackExchange::LoopbackExchange(const asio::any_io_executor& executor)
    : connection_(std::make_shared<Connection>(executor)) {}

LoopbackExchange::~LoopbackExchange() { close(); }

void LoopbackExchange::limitWaitsTo(TimePoint limit) { connection_->limit = limit; }

void LoopbackExchange::close() noexcept {
  ErrorCode ignored;
  connection_->timer.cancel();
  connection_->socket.close(ignored);
}

ErrorCode LoopbackExchange::connect(std::uint16_t port) {
  tcp::socket& socket = connection_->socket;
  ErrorCode ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
    return ErrorCode{};
  // In progress: on loopback the handshake is nearly always done by the time of the first send,
  // which then needs no wait of its own.
  if (errno != EINPROGRESS && errno != EINTR) return systemError(errno);
  connecting_ = true;
  return ErrorCode{};
}

asio::awaitable<ErrorCode> LoopbackExchange::awaitConnection() {
  if (ErrorCode waited = co_await waitUntil(tcp::socket::wait_write)) co_return waited;
  connecting_ = false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(connection_->socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    co_return systemError(errno);
  co_return error == 0 ? ErrorCode{} : systemError(error);
}

asio::awaitable<ErrorCode> LoopbackExchange::sendAll(std::string_view bytes) {
  tcp::socket& socket = connection_->socket;
  while (!bytes.empty()) {
    ErrorCode ec;
    const std::size_t sent = socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    // A connection still being made refuses sends: with "would block" on some systems, "not
    // connected" on others.
    const bool notReady = isNotReady(ec) || (connecting_ && ec == asio::error::not_connected);
    if (ec && !notReady) co_return ec;
    if (!ec) {
      connecting_ = false;
      bytes.remove_prefix(sent);
      continue;
    }
    const ErrorCode waited =
        connecting_ ? co_await awaitConnection() : co_await waitUntil(tcp::socket::wait_write);
    if (waited) co_return waited;
  }
  co_return ErrorCode{};
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> LoopbackExchange::receiveSome(asio::mutable_buffer into) {
  tcp::socket& socket = connection_->socket;
  if (connecting_) {
    // Nothing was sent: the connection is waited for before anything can be read.
    if (ErrorCode failed = co_await awaitConnection()) co_return std::pair{failed, std::size_t{0}};
  }
  // What has arrived is taken at once, without the event loop or the timer; only when nothing
  // has does the attempt wait.
  for (;;) {
    ErrorCode ec;
    const std::size_t received = socket.receive(into, 0, ec);
    if (!isNotReady(ec)) co_return std::pair{ec, received};
    if (ErrorCode waited = co_await waitUntil(tcp::socket::wait_read)) co_return std::pair{waited, std::size_t{0}};
  }
}

asio::awaitable<ErrorCode> LoopbackExchange::waitUntil(asio::socket_base::wait_type readiness) {
  Connection& connection = *connection_;
  if (connection.expired || std::chrono::steady_clock::now() >= connection.limit)
    co_return ErrorCode(boost::beast::error::timeout);
  if (!connection.armed) connection.arm();
  auto [ec] = co_await connection.socket.async_wait(readiness, asio::as_tuple(asio::use_awaitable));
  if (connection.expired) co_return ErrorCode(boost::beast::error::timeout);
  co_return ec;
}

}  // namespace plovane::safari
