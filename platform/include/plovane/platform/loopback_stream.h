#pragma once
// A TCP connection to a port on this machine's loopback address, bounded in time: how the
// companions reach the desktop application.
// macOS: the same BSD socket calls, with non-blocking and close-on-exec set through fcntl
// (O_NONBLOCK, FD_CLOEXEC) and broken-pipe signals turned off per socket with SO_NOSIGPIPE,
// since socket() takes no type flags there and send() no MSG_NOSIGNAL.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "plovane/common/deadline_read.h"
#include "plovane/common/result.h"
#include "plovane/common/unique_fd.h"

namespace plovane::platform {

struct LoopbackLimits {
  // From the start of the connection until it is established.
  std::chrono::milliseconds connect;
  // One deadline for every send and receive, counted from the moment it was established.
  std::chrono::milliseconds exchange;
};

// One connection to 127.0.0.1. Its descriptor is close-on-exec, and a peer that has gone makes
// a send fail instead of raising SIGPIPE. Closed when the object goes.
class LoopbackStream {
 public:
  // Connects to 127.0.0.1:`port`. Fails with the system's error (ECONNREFUSED when nothing
  // listens) or ErrorKind::timedOut when the connection is not established within
  // `limits.connect`. A connection still being made when this returns is finished by the
  // first send, within the same limit.
  static Result<LoopbackStream> connect(std::uint16_t port, LoopbackLimits limits);

  // Sends `pieces` one after another, gathered into as few system calls as the socket allows
  // (one, when its buffer takes them whole). ErrorKind::timedOut when the exchange deadline
  // passes first.
  Status send(std::span<const std::string_view> pieces);

  // Receives exactly `size` bytes before the exchange deadline: ErrorKind::endOfInput when
  // the peer closes before the first of them, ErrorKind::invalid after some, timedOut.
  Status receive(char* into, std::size_t size);

 private:
  LoopbackStream(UniqueFd fd, LoopbackLimits limits, bool connected);
  Status finishConnecting();

  UniqueFd fd_;
  LoopbackLimits limits_;
  SteadyTime connectDeadline_;
  SteadyTime exchangeDeadline_;
  bool connected_;       // known to be established
  bool answerDue_ = false;  // the last call sent: the answer needs a wait before it is there
};

}  // namespace plovane::platform
