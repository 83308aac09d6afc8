#pragma once
// Allocation failures on demand, for the paths that only an exhausted memory takes. This test
// program replaces the global operator new: once armed with a count, the allocation after that
// many throws std::bad_alloc, once. Only the arming thread counts, and not while a
// NoFailingAllocation guard is alive on it.

namespace plovane::testing {

// Runs `phase` with the allocation after `allowed` ones failing; true when that failure came.
template <typename Phase>
bool failingAllocation(long allowed, Phase&& phase);

// Allocations made while it lives never fail (fakes of services that report failures as
// values, not as exceptions).
class NoFailingAllocation {
 public:
  NoFailingAllocation();
  ~NoFailingAllocation();
  NoFailingAllocation(const NoFailingAllocation&) = delete;
  NoFailingAllocation& operator=(const NoFailingAllocation&) = delete;
};

// False where another allocator replaced ours (memcheck does): nothing can be made to fail.
bool allocationFailuresWork();

void armAllocationFailure(long allowed);
bool disarmAllocationFailure();  // true when the armed failure came

template <typename Phase>
bool failingAllocation(long allowed, Phase&& phase) {
  armAllocationFailure(allowed);
  phase();
  return disarmAllocationFailure();
}

}  // namespace plovane::testing
