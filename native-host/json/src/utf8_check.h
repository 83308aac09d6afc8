#pragma once
// How much of a run of bytes is valid UTF-8, 16 bytes a step: three table look-ups per step
// classify each byte with the one or two before it, so text with a non-ASCII character every
// few bytes costs no branch per character. The rules are decodeUtf8's (no overlong forms, no
// surrogates, nothing above U+10FFFF), which is what the byte loops call.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plovane/common/utf8.h"
#include "vector_isa.h"

#if defined(PLOVANE_HOST_SSSE3)
#include <tmmintrin.h>
#define PLOVANE_UTF8_CHECK_X86 1
#elif defined(PLOVANE_HOST_NEON)
#include <arm_neon.h>
#define PLOVANE_UTF8_CHECK_ARM 1
#endif

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

#if defined(PLOVANE_UTF8_CHECK_X86) || defined(PLOVANE_UTF8_CHECK_ARM)

namespace utf8_check_detail {

// What a pair of bytes (the one before, this one) can be wrong by; a pair is wrong when all
// three look-ups (high and low nibble of the byte before, high nibble of this one) agree on a bit.
constexpr std::uint8_t kTooShort = 1 << 0;    // a lead byte, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // an ASCII byte, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0, then 80-9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 then 90-BF, or F5-FF
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED, then A0-BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0 or C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5-FF, then 80-8F
constexpr std::uint8_t kOverlong4 = 1 << 6;   // F0, then 80-8F
constexpr std::uint8_t kTwoContinuations = 1 << 7;  // allowed only as a 3rd or 4th byte
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // ASCII
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,     // 80-BF
    kTooShort | kOverlong2,                                                         // C0-CF
    kTooShort,                                                                      // D0-DF
    kTooShort | kOverlong3 | kSurrogate,                                            // E0-EF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};                            // F0-FF
constexpr std::uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // _0
    kCarry | kOverlong2,                            // _1
    kCarry,
    kCarry,
    kCarry | kTooLarge,  // _4
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // _D
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,    // 80-8F
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,                    // 90-9F
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,                    // A0-AF
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,                    // B0-BF
    kTooShort, kTooShort, kTooShort, kTooShort};                                           // C0-FF

#if defined(PLOVANE_UTF8_CHECK_X86)
using Bytes = __m128i;
[[gnu::always_inline]] inline Bytes load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
[[gnu::always_inline]] inline Bytes zero() { return _mm_setzero_si128(); }
[[gnu::always_inline]] inline Bytes table(const std::uint8_t* t) { return load(t); }
[[gnu::always_inline]] inline Bytes lookUp(Bytes t, Bytes nibbles) { return _mm_shuffle_epi8(t, nibbles); }
[[gnu::always_inline]] inline Bytes highNibbles(Bytes v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
[[gnu::always_inline]] inline Bytes lowNibbles(Bytes v) { return _mm_and_si128(v, _mm_set1_epi8(0x0F)); }
template <int N>
[[gnu::always_inline]] inline Bytes before(Bytes v, Bytes previous) { return _mm_alignr_epi8(v, previous, 16 - N); }
[[gnu::always_inline]] inline Bytes both(Bytes a, Bytes b) { return _mm_and_si128(a, b); }
[[gnu::always_inline]] inline Bytes either(Bytes a, Bytes b) { return _mm_or_si128(a, b); }
[[gnu::always_inline]] inline Bytes differ(Bytes a, Bytes b) { return _mm_xor_si128(a, b); }
[[gnu::always_inline]] inline Bytes minusSaturated(Bytes a, std::uint8_t b) { return _mm_subs_epu8(a, _mm_set1_epi8(static_cast<char>(b))); }
[[gnu::always_inline]] inline Bytes highBitsOnly(Bytes v) { return _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0x80))); }
[[gnu::always_inline]] inline bool anyHighBit(Bytes v) { return _mm_movemask_epi8(v) != 0; }
[[gnu::always_inline]] inline bool anySet(Bytes v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero())) != 0xFFFF; }
#else
using Bytes = uint8x16_t;
[[gnu::always_inline]] inline Bytes load(const unsigned char* p) { return vld1q_u8(p); }
[[gnu::always_inline]] inline Bytes zero() { return vdupq_n_u8(0); }
[[gnu::always_inline]] inline Bytes table(const std::uint8_t* t) { return vld1q_u8(t); }
[[gnu::always_inline]] inline Bytes lookUp(Bytes t, Bytes nibbles) { return vqtbl1q_u8(t, nibbles); }
[[gnu::always_inline]] inline Bytes highNibbles(Bytes v) { return vshrq_n_u8(v, 4); }
[[gnu::always_inline]] inline Bytes lowNibbles(Bytes v) { return vandq_u8(v, vdupq_n_u8(0x0F)); }
template <int N>
[[gnu::always_inline]] inline Bytes before(Bytes v, Bytes previous) { return vextq_u8(previous, v, 16 - N); }
[[gnu::always_inline]] inline Bytes both(Bytes a, Bytes b) { return vandq_u8(a, b); }
[[gnu::always_inline]] inline Bytes either(Bytes a, Bytes b) { return vorrq_u8(a, b); }
[[gnu::always_inline]] inline Bytes differ(Bytes a, Bytes b) { return veorq_u8(a, b); }
[[gnu::always_inline]] inline Bytes minusSaturated(Bytes a, std::uint8_t b) { return vqsubq_u8(a, vdupq_n_u8(b)); }
[[gnu::always_inline]] inline Bytes highBitsOnly(Bytes v) { return vandq_u8(v, vdupq_n_u8(0x80)); }
[[gnu::always_inline]] inline bool anyHighBit(Bytes v) { return vmaxvq_u8(v) >= 0x80; }
[[gnu::always_inline]] inline bool anySet(Bytes v) { return vmaxvq_u8(v) != 0; }
#endif

// The wrong bytes of `v`, given the 16 bytes before it: nonzero lanes where a pair breaks a rule,
// or where a continuation is missing or too many.
[[gnu::always_inline]] inline Bytes wrongBytes(Bytes v, Bytes previous) {
  const Bytes first = before<1>(v, previous);
  const Bytes pairs = both(both(lookUp(table(kFirstHigh), highNibbles(first)), lookUp(table(kFirstLow), lowNibbles(first))),
                           lookUp(table(kSecondHigh), highNibbles(v)));
  // A continuation after a continuation is right exactly where a lead byte two or three back
  // calls for it: E0 and above two back, F0 and above three back.
  const Bytes third = minusSaturated(before<2>(v, previous), 0xE0 - 0x80);
  const Bytes fourth = minusSaturated(before<3>(v, previous), 0xF0 - 0x80);
  return differ(highBitsOnly(either(third, fourth)), pairs);
}

}  // namespace utf8_check_detail

// The start of the last character that may reach `i` or past it: the bytes before it are whole
// characters, whatever comes at `i`.
inline std::size_t startOfCharacterAt(const unsigned char* p, std::size_t i) {
  std::size_t k = i;
  while (k > 0 && i - k < 3 && (p[k - 1] & 0xC0) == 0x80) --k;
  if (k > 0 && p[k - 1] >= 0xC0) --k;
  return k;
}

// How many of the `n` bytes at `p`, from the first, are valid UTF-8 ending with a whole
// character: `n` when all are. Otherwise the count stops short of the first step of 16 that
// holds a wrong byte, and of the character that step may cut, so that text with a wrong byte
// in every window is not read to its end before the writer turns to it.
inline std::size_t validUtf8Prefix(const unsigned char* p, std::size_t n) {
  using namespace utf8_check_detail;
  Bytes previous = zero();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Bytes v = load(p + i);
    // ASCII after ASCII is always right; a step of ASCII still ends a character cut before it.
    if (anyHighBit(either(v, previous)) && anySet(wrongBytes(v, previous))) return startOfCharacterAt(p, i);
    previous = v;
  }
  unsigned char last[16] = {};  // zeros after the end: a character that the run cuts is too short
  for (std::size_t k = 0; i + k < n; ++k) last[k] = p[i + k];
  const Bytes tail = load(last);
  if (anySet(either(wrongBytes(tail, previous), wrongBytes(zero(), tail)))) return startOfCharacterAt(p, i);
  return n;
}

#else

inline std::size_t validUtf8Prefix(const unsigned char* p, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  std::size_t i = 0;
  while (i < n) {
    const Utf8Char c = decodeUtf8(text, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return n;
}

#endif

}  // namespace plovane::host

#undef PLOVANE_UTF8_CHECK_X86
#undef PLOVANE_UTF8_CHECK_ARM
