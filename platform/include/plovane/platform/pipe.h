#pragma once
// A pipe for talking to a child over its standard streams.
// macOS: pipe() and then fcntl(F_SETFD, FD_CLOEXEC) on each end (there is no pipe2); the
// process start's POSIX_SPAWN_CLOEXEC_DEFAULT keeps an end from reaching a child that another
// thread starts in between.

#include "plovane/common/result.h"
#include "plovane/common/unique_fd.h"

namespace plovane::platform {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Both ends are closed on exec: a child gets an end only when it is handed one as a stream.
Result<Pipe> makePipe();

}  // namespace plovane::platform
