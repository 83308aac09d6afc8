#pragma once
// The extension runtime's stand-in on this platform: a line protocol on two descriptors, one
// request per line in, one completion per line out, in completion order (the Safari
// extension's README describes the lines).

#include <chrono>
#include <cstddef>

#include "plovane/platform/extension_runtime.h"

namespace plovane::platform {

// Longest request line accepted; a longer line is skipped whole, so input cannot exhaust memory.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;
// The JSON reader recurses once per level, and message trees are torn down recursively: this
// bounds the stack both take. Real messages are a few levels deep.
inline constexpr int kMaxMessageDepth = 1000;

// After the end of input, the longest the runtime waits for the requests still open before it
// ends without them. A request under way needs at most one attempt of 5 s after its
// cancellation; only a request whose work was lost (a failed allocation) takes longer.
inline constexpr std::chrono::seconds kEndOfInputGrace{10};

// Runs the runtime on `inputFd` and `outputFd` until the end of input and every request has
// been completed (or `grace` has passed since the end of input); returns the process's
// exit status (0, or kRuntimeFailedToStart). A request line that cannot be held or handled is
// skipped like an unreadable one.
int runLineRuntime(const HandlerFactory& makeHandler, int inputFd, int outputFd,
                   std::chrono::milliseconds grace = kEndOfInputGrace);

}  // namespace plovane::platform
