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

}  // namespace plovane::testing

// Kept in a file of their own so that no caller sees new and free paired inline.
void* operator new(std::size_t size) {
  if (suspended == 0 && allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
