#include "plovane/platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plovane::platform {

Result<Pipe> makePipe() {
  int ends[2] = {-1, -1};
  // Close-on-exec from the start: no other thread's process start can catch an end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::system(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace plovane::platform
