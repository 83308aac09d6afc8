/*
 * Runs TCP exchanges over non-blocking sockets: each call is tried at once, and only when the
 * kernel would block does the code poll until the caller's deadline. A connection comes from
 * connectWithin, whose descriptor then goes to the send and receive loops. Those loops take a
 * fixed instant, not a duration, so one deadline can span several calls and partial progress does
 * not extend it. Failures come back as errors whose kind tells refusal, silence, early close and
 * excess length apart.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plovane/common/deadline_read.h"

namespace plovane::doctor {

namespace {

// The shared deadline wait, with the doctor's own words for a peer that stayed silent.
Status waitFor(int fd, short events, SteadyClock::time_point deadline) {
  Status ready = awaitReadyBy(fd, events, deadline);
  if (!ready && ready.error().is(ErrorKind::timedOut)) return Error::fixed("no answer in time", ErrorKind::timedOut);
  return ready;
}

// A refusal can surface from connect itself or later through SO_ERROR; both paths come here so
// that it gets the same kind.
Error connectError(int code) {
  if (code == ECONNREFUSED) return Error::fixed("connection refused", ErrorKind::refused);
  return Error::system(code);
}

}  // namespace

SocketAddress loopbackAddress(std::uint16_t port) {
  SocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof(sockaddr_in);
  return address;
}

Result<UniqueFd> connectWithin(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.storage);
  UniqueFd fd(::socket(raw->sa_family, SOCK_STREAM, 0));
  if (!fd.valid()) return Error::system(errno);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return Error::system(errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::system(errno);
  // Frames go out as separate small writes; they should not wait for acknowledgements.
  const int noDelay = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  if (::connect(fd.get(), raw, address.length) == 0) return fd;
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS, not
  // retried.
  if (errno != EINPROGRESS && errno != EINTR) return connectError(errno);
  if (Status ready = waitFor(fd.get(), POLLOUT, SteadyClock::now() + timeout); !ready) return ready.error();
  // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error::system(errno);
  if (error != 0) return connectError(error);
  return fd;
}

Status sendAll(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    if (Status ready = waitFor(fd, POLLOUT, deadline); !ready) return ready;
  }
  return Status::success();
}

// After a failure the front of `data` may already be overwritten. A size of 0 succeeds without
// touching the socket.
Status receiveExactly(int fd, char* data, std::size_t size, SteadyClock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Error::fixed("connection closed", ErrorKind::endOfInput);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    if (Status ready = waitFor(fd, POLLIN, deadline); !ready) return ready;
  }
  return Status::success();
}

Status receiveUntilClosed(int fd, std::string& out, std::size_t limit, SteadyClock::time_point deadline) {
  char buffer[16 * 1024];
  // The limit is tested before each read, not within it: with limit 20000, a first read of 16384
  // bytes is followed by another, which may bring `out` to 32768.
  while (out.size() < limit) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Status::success();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    if (Status ready = waitFor(fd, POLLIN, deadline); !ready) return ready;
  }
  return Error::fixed("answer too long", ErrorKind::tooLarge);
}

}  // namespace plovane::doctor
