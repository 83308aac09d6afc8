/*
 * Tunes malloc so that freed blocks below a given size tend to stay reusable.
 */
#include "plovane/platform/process_memory.h"

#include <malloc.h>

namespace plovane::platform {

void keepFreedMemoryForReuse(int bytes) {
  ::mallopt(M_MMAP_THRESHOLD, bytes);
  ::mallopt(M_TRIM_THRESHOLD, 2 * bytes);
}

}  // namespace plovane::platform
