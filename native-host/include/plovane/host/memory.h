#pragma once
// How the host's process keeps memory between messages.

namespace plovane::host {

// Keeps freed buffers of up to a few MiB in the process for the next message instead of giving
// them back to the system at once: a large message then reuses pages that are already mapped
// rather than faulting in fresh ones each time. Call once, before the first message.
void keepFreedMemoryForReuse();

}  // namespace plovane::host
