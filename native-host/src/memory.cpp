#include "plovane/host/memory.h"

#include <malloc.h>

namespace plovane::host {

namespace {

// Above the largest buffer a message can need: a 1 MiB message escaped at 6 bytes per byte.
constexpr int kReuseLimit = 16 * 1024 * 1024;

}  // namespace

void keepFreedMemoryForReuse() {
  ::mallopt(M_MMAP_THRESHOLD, kReuseLimit);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kReuseLimit);
}

}  // namespace plovane::host
