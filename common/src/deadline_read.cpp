/*
 * Collects an exact number of bytes by alternating polls and reads against one fixed deadline;
 * each poll works out its wait afresh, so neither signals nor trickling bytes restart the time
 * allowed.
 */
#include "plovane/common/deadline_read.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace plovane {

namespace {

int millisecondsUntil(SteadyTime deadline) {
  // Rounded up: with 0.4 ms left, rounding down would give poll a wait of zero and report a
  // timeout before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Status awaitReadyBy(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    // A hang-up or an error on the descriptor also counts as ready; the read that follows turns it
    // into end of input or an errno.
    if (ready > 0) return Status::success();
    if (ready == 0) return Error::fixed("timed out", ErrorKind::timedOut);
    if (errno != EINTR) return Error::system(errno);
  }
}

Status readExactlyBy(int fd, char* into, std::size_t size, SteadyTime deadline, WaitFirst waitFirst) {
  const std::size_t wanted = size;
  bool wait = waitFirst == WaitFirst::yes;
  while (size > 0) {
    if (wait) {
      if (Status ready = awaitReadyBy(fd, POLLIN, deadline); !ready) return ready;
    }
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) {
      into += n;
      size -= static_cast<std::size_t>(n);
      wait = true;  // a blocking descriptor may have nothing more: never read it unready
      continue;
    }
    if (n == 0) {
      return size == wanted ? Error::fixed("end of input", ErrorKind::endOfInput)
                            : Error::fixed("input ended early", ErrorKind::invalid);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    wait = true;
  }
  return Status::success();
}

}  // namespace plovane
