#pragma once
// How the process's allocator keeps memory between uses.
// macOS: the default zone already keeps small and medium freed regions; nothing to set.

namespace plovane::platform {

// Keeps freed buffers of up to `bytes` in the process for the next use instead of giving them
// back to the system at once: a large message then reuses pages that are already mapped rather
// than faulting in fresh ones each time. Call once, before the first use.
void keepFreedMemoryForReuse(int bytes);

}  // namespace plovane::platform
