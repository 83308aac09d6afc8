#pragma once
// Sixteen bytes tested at once, one bit per byte in the answer, so that finding the bytes of a
// string that need attention costs a few instructions per 16 bytes instead of a branch per
// byte. SSE2 (every x86-64) and NEON (every arm64) do it in registers; elsewhere a plain loop
// gives the same bits. Each helper is a few instructions that belong in the caller's loop: inlined always.

#include <cstddef>
#include <cstdint>
#include <cstring>


#include "vector_isa.h"

#if defined(PLOVANE_HOST_SSE)
#include <emmintrin.h>
#elif defined(PLOVANE_HOST_NEON)
#include <arm_neon.h>
#endif


namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS::byte_lanes {

inline constexpr std::size_t kWidth = 16;

#if defined(PLOVANE_HOST_SSE)

// Each lane 0xFF where a test holds, 0x00 where it does not (after a test; before it, the bytes).
struct Lanes {
  __m128i v;
};

[[gnu::always_inline]] inline Lanes load(const unsigned char* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
[[gnu::always_inline]] inline void store(char* p, Lanes a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
[[gnu::always_inline]] inline Lanes operator|(Lanes a, Lanes b) { return {_mm_or_si128(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes operator&(Lanes a, Lanes b) { return {_mm_and_si128(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes equal(Lanes a, unsigned char c) { return {_mm_cmpeq_epi8(a.v, _mm_set1_epi8(static_cast<char>(c)))}; }
// lo <= byte <= hi, unsigned: the byte minus lo is at most hi - lo.
[[gnu::always_inline]] inline Lanes within(Lanes a, unsigned char lo, unsigned char hi) {
  const __m128i d = _mm_sub_epi8(a.v, _mm_set1_epi8(static_cast<char>(lo)));
  return {_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d)};
}
[[gnu::always_inline]] inline std::uint32_t bits(Lanes a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a.v)); }

#elif defined(PLOVANE_HOST_NEON)

struct Lanes {
  uint8x16_t v;
};

[[gnu::always_inline]] inline Lanes load(const unsigned char* p) { return {vld1q_u8(p)}; }
[[gnu::always_inline]] inline void store(char* p, Lanes a) { vst1q_u8(reinterpret_cast<std::uint8_t*>(p), a.v); }
[[gnu::always_inline]] inline Lanes operator|(Lanes a, Lanes b) { return {vorrq_u8(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes operator&(Lanes a, Lanes b) { return {vandq_u8(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes equal(Lanes a, unsigned char c) { return {vceqq_u8(a.v, vdupq_n_u8(c))}; }
[[gnu::always_inline]] inline Lanes within(Lanes a, unsigned char lo, unsigned char hi) {
  return {vcleq_u8(vsubq_u8(a.v, vdupq_n_u8(lo)), vdupq_n_u8(static_cast<std::uint8_t>(hi - lo)))};
}
// NEON has no byte mask move: keep one weight per lane and add each half's weights up.
[[gnu::always_inline]] inline std::uint32_t bits(Lanes a) {
  static constexpr std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t w = vandq_u8(a.v, vld1q_u8(kWeights));
  return static_cast<std::uint32_t>(vaddv_u8(vget_low_u8(w))) |
         (static_cast<std::uint32_t>(vaddv_u8(vget_high_u8(w))) << 8);
}

#else

struct Lanes {
  unsigned char b[kWidth];
};

template <typename Test>
[[gnu::always_inline]] inline Lanes eachLane(Lanes a, Test test) {
  Lanes r;
  for (std::size_t k = 0; k < kWidth; ++k) r.b[k] = test(a.b[k]) ? 0xFF : 0x00;
  return r;
}

[[gnu::always_inline]] inline Lanes load(const unsigned char* p) {
  Lanes a;
  std::memcpy(a.b, p, kWidth);
  return a;
}
[[gnu::always_inline]] inline void store(char* p, Lanes a) { std::memcpy(p, a.b, kWidth); }
[[gnu::always_inline]] inline Lanes operator|(Lanes a, Lanes b) {
  for (std::size_t k = 0; k < kWidth; ++k) a.b[k] |= b.b[k];
  return a;
}
[[gnu::always_inline]] inline Lanes operator&(Lanes a, Lanes b) {
  for (std::size_t k = 0; k < kWidth; ++k) a.b[k] &= b.b[k];
  return a;
}
[[gnu::always_inline]] inline Lanes equal(Lanes a, unsigned char c) {
  return eachLane(a, [c](unsigned char x) { return x == c; });
}
[[gnu::always_inline]] inline Lanes within(Lanes a, unsigned char lo, unsigned char hi) {
  return eachLane(a, [lo, hi](unsigned char x) { return x >= lo && x <= hi; });
}
[[gnu::always_inline]] inline std::uint32_t bits(Lanes a) {
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < kWidth; ++k) r |= static_cast<std::uint32_t>(a.b[k] >> 7) << k;
  return r;
}

#endif

// The bits of `test` over the 64 bytes at `p`, byte k at bit k.
template <typename Test>
[[gnu::always_inline]] inline std::uint64_t bits64(const unsigned char* p, Test test) {
  std::uint64_t r = 0;
  for (std::size_t k = 0; k < 4; ++k) r |= static_cast<std::uint64_t>(bits(test(load(p + k * kWidth)))) << (k * kWidth);
  return r;
}

}  // namespace plovane::host::byte_lanes
