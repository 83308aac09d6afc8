#pragma once
// Blocking-looking TCP exchanges with a deadline, for probing the desktop application: connect,
// send, receive, each bounded in time so that a silent peer never holds the doctor.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/common/unique_fd.h"

namespace plovane::doctor {

using SteadyClock = std::chrono::steady_clock;

// An address to connect to: IPv4 or IPv6, with its port already set.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress loopbackAddress(std::uint16_t port);

// Connects within `timeout`. A refused connection fails with ErrorKind::refused, a time-out with
// ErrorKind::timedOut. The descriptor is close-on-exec and non-blocking.
Result<UniqueFd> connectWithin(const SocketAddress& address, std::chrono::milliseconds timeout);

// Writes all of `data` before `deadline`.
Status sendAll(int fd, std::string_view data, SteadyClock::time_point deadline);

// Reads exactly `size` bytes before `deadline`. The peer closing first fails with
// ErrorKind::endOfInput; the deadline with ErrorKind::timedOut.
Status receiveExactly(int fd, char* data, std::size_t size, SteadyClock::time_point deadline);

// Appends what arrives to `out` until the peer closes, `deadline` passes or `out` holds `limit`
// bytes. Returns how it ended: success (closed), timedOut, or tooLarge.
Status receiveUntilClosed(int fd, std::string& out, std::size_t limit, SteadyClock::time_point deadline);

}  // namespace plovane::doctor
