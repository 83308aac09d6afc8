#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long allocationsBeforeFailure = -1;
thread_local int suspended = 0;
}  // namespace

namespace plovane::testing {

NoFailingAllocation::NoFailingAllocation() { ++suspended; }
NoFailingAllocation::~NoFailingAllocation() { --suspended; }

void armAllocationFailure(long allowed) { allocationsBeforeFailure = allowed; }

bool disarmAllocationFailure() {
  const bool failed = allocationsBeforeFailure < 0;
  allocationsBeforeFailure = -1;
  return failed;
}

bool allocationFailuresWork() {
  static void* volatile kept = nullptr;  // an allocation the optimiser cannot leave out
  armAllocationFailure(0);
  try {
    kept = ::operator new(1);
    ::operator delete(kept);
  } catch (const std::bad_alloc&) {
  }
  return disarmAllocationFailure();
}

}  // namespace plovane::testing

// Kept in a file of their own, and never inlined, so that no caller sees new and free paired
// and a tool that replaces the allocator (memcheck) replaces every call of them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (suspended == 0 && allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
