#pragma once
// What kind of build the tests run in, for the few checks that only mean something in one.

namespace plovane::testing {

// Under AddressSanitizer every process carries shadow memory and larger stack frames, so peak
// memory figures say nothing about the program itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

}  // namespace plovane::testing
