#pragma once
// Reading from a descriptor with a deadline: the one bounded wait for bytes from a peer that
// may be slow, silent or gone (a desktop application's socket, a child's pipe).

#include <chrono>
#include <cstddef>

#include "plovane/common/result.h"

namespace plovane {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether to wait for readiness before the first read. `yes` suits any descriptor (a blocking
// pipe included); `no` saves a system call when bytes are probably there already, and needs a
// non-blocking descriptor (an empty one answers EAGAIN and is then waited on).
enum class WaitFirst { yes, no };

// Reads exactly `size` bytes into `into` before `deadline` (steady clock). Fails with
// ErrorKind::timedOut when the deadline passes, ErrorKind::endOfInput when the other side ends
// before the first byte, ErrorKind::invalid when it ends after some but not all of them, and
// the system's error otherwise. Interruptions by signals are retried.
Status readExactlyBy(int fd, char* into, std::size_t size, SteadyTime deadline, WaitFirst waitFirst = WaitFirst::yes);

// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes (ErrorKind::timedOut).
Status awaitReadyBy(int fd, short events, SteadyTime deadline);

}  // namespace plovane
