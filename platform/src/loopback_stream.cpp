// The loopback connection on Linux: type flags on socket(), MSG_NOSIGNAL on each send.

#include "plovane/platform/loopback_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "plovane/common/gathered_write.h"

namespace plovane::platform {

namespace {

// More pieces than any caller sends at once (a frame is two: its length and its payload).
constexpr std::size_t kMaxPieces = 4;

}  // namespace

LoopbackStream::LoopbackStream(UniqueFd fd, LoopbackLimits limits, bool connected)
    : fd_(std::move(fd)), limits_(limits), connected_(connected) {
  const SteadyTime now = std::chrono::steady_clock::now();
  connectDeadline_ = now + limits.connect;
  // On loopback a connection is as good as made when connect() returns; should it still be
  // pending, finishConnecting() counts the exchange from the moment it is made.
  exchangeDeadline_ = now + limits.exchange;
}

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port, LoopbackLimits limits) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::system(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return LoopbackStream(std::move(fd), limits, true);
  // In progress: the first send finds out how it went, without a wait of its own when the
  // handshake is already done (as it nearly always is on loopback).
  if (errno != EINPROGRESS && errno != EINTR) return Error::system(errno);
  return LoopbackStream(std::move(fd), limits, false);
}

Status LoopbackStream::finishConnecting() {
  if (Status ready = awaitReadyBy(fd_.get(), POLLOUT, connectDeadline_); !ready) return ready;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error::system(errno);
  if (error != 0) return Error::system(error);
  connected_ = true;
  exchangeDeadline_ = std::chrono::steady_clock::now() + limits_.exchange;
  return Status::success();
}

Status LoopbackStream::send(std::span<const std::string_view> pieces) {
  if (pieces.size() > kMaxPieces) return Error::system(EINVAL);
  std::array<iovec, kMaxPieces> vectors{};
  std::size_t first = 0, count = 0;
  for (std::string_view piece : pieces)
    if (!piece.empty()) vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
  bool delayOff = false;
  while (first < count) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = count - first;
    const ssize_t sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      connected_ = true;
      advanceVectors(vectors.data(), count, first, static_cast<std::size_t>(sent));
      if (first < count && !delayOff) {
        // Only a frame larger than the socket's buffer goes out in several calls; its tail must
        // not wait for the peer's acknowledgement of what went before.
        const int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        delayOff = true;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    const Status ready = connected_ ? awaitReadyBy(fd_.get(), POLLOUT, exchangeDeadline_) : finishConnecting();
    if (!ready) return ready;
  }
  answerDue_ = true;
  return Status::success();
}

Status LoopbackStream::receive(char* into, std::size_t size) {
  if (!connected_) {
    if (Status made = finishConnecting(); !made) return made;
  }
  const WaitFirst waitFirst = answerDue_ ? WaitFirst::yes : WaitFirst::no;
  answerDue_ = false;
  return readExactlyBy(fd_.get(), into, size, exchangeDeadline_, waitFirst);
}

}  // namespace plovane::platform
