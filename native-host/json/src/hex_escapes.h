#pragma once
// Sixteen bytes written as sixteen six-byte \u00xx escapes (lower-case hex) in whole-vector
// stores: text made only of <, > and & grows sixfold, and a store and a length per byte would
// cost more than everything else the writers do.

#include <cstddef>
#include <cstdint>


#include "vector_isa.h"

#if defined(PLOVANE_HOST_SSE)
#include <emmintrin.h>
#elif defined(PLOVANE_HOST_NEON)
#include <arm_neon.h>
#endif

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

inline constexpr std::size_t kHexEscapesIn = 16;
inline constexpr std::size_t kHexEscapesOut = 6 * kHexEscapesIn;

#if defined(PLOVANE_HOST_SSE)

namespace hex_escapes_detail {

// Each nibble (0-15) as its hex digit.
inline __m128i hexDigits(__m128i nibbles) {
  const __m128i letter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
}

// Eight escapes from the hex digit pairs of eight bytes (one pair per 16-bit lane), 48 bytes
// in three stores. Every pair lands on an even offset, so a 32-bit shuffle puts it in place
// and a mask and the escapes' fixed bytes finish each store.
inline void writeEight(char* out, __m128i pairs) {
  const __m128i keep0 = _mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i keep1 = _mm_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0);
  const __m128i keep2 = _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1);
  const __m128i fixed0 = _mm_setr_epi8('\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0');
  const __m128i fixed1 = _mm_setr_epi8(0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u');
  const __m128i fixed2 = _mm_setr_epi8('0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0);
  const auto put = [](char* p, __m128i placed, __m128i keep, __m128i fixed) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_and_si128(placed, keep), fixed));
  };
  put(out, _mm_shuffle_epi32(pairs, 0x00), keep0, fixed0);       // pairs 0 and 1 at lanes 2 and 5
  put(out + 16, _mm_shuffle_epi32(pairs, 0xA5), keep1, fixed1);  // pairs 2, 3, 4 at lanes 0, 3, 6
  put(out + 32, _mm_shuffle_epi32(pairs, 0xFA), keep2, fixed2);  // pairs 5, 6, 7 at lanes 1, 4, 7
}

}  // namespace hex_escapes_detail

inline void writeHexEscapes(char* out, const unsigned char* in) {
  using namespace hex_escapes_detail;
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = hexDigits(_mm_and_si128(_mm_srli_epi16(x, 4), nibble));
  const __m128i low = hexDigits(_mm_and_si128(x, nibble));
  writeEight(out, _mm_unpacklo_epi8(high, low));
  writeEight(out + 48, _mm_unpackhi_epi8(high, low));
}

#elif defined(PLOVANE_HOST_NEON)

inline void writeHexEscapes(char* out, const unsigned char* in) {
  static constexpr unsigned char kDigits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  // Where each byte of three stores comes from among eight digit pairs (0xFF: a fixed byte).
  static constexpr unsigned char kPlace[3][16] = {
      {255, 255, 255, 255, 0, 1, 255, 255, 255, 255, 2, 3, 255, 255, 255, 255},
      {4, 5, 255, 255, 255, 255, 6, 7, 255, 255, 255, 255, 8, 9, 255, 255},
      {255, 255, 10, 11, 255, 255, 255, 255, 12, 13, 255, 255, 255, 255, 14, 15}};
  static constexpr unsigned char kFixed[3][16] = {
      {'\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0'},
      {0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u'},
      {'0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0, '\\', 'u', '0', '0', 0, 0}};
  const uint8x16_t x = vld1q_u8(in);
  const uint8x16_t digits = vld1q_u8(kDigits);
  const uint8x16_t high = vqtbl1q_u8(digits, vshrq_n_u8(x, 4));
  const uint8x16_t low = vqtbl1q_u8(digits, vandq_u8(x, vdupq_n_u8(0x0F)));
  const uint8x16_t pairs[2] = {vzip1q_u8(high, low), vzip2q_u8(high, low)};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t k = 0; k < 3; ++k) {
      const uint8x16_t placed = vqtbl1q_u8(pairs[half], vld1q_u8(kPlace[k]));  // 0 where out of range
      vst1q_u8(reinterpret_cast<std::uint8_t*>(out + 48 * half + 16 * k), vorrq_u8(placed, vld1q_u8(kFixed[k])));
    }
  }
}

#else

inline void writeHexEscapes(char* out, const unsigned char* in) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < kHexEscapesIn; ++k) {
    char* p = out + 6 * k;
    p[0] = '\\';
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = kDigits[in[k] >> 4];
    p[5] = kDigits[in[k] & 0x0F];
  }
}

#endif

}  // namespace plovane::host
