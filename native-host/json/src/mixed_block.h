#pragma once
// Sixteen bytes of valid UTF-8 written as a reply string's escapes with byte shuffles, when they
// mix bytes that stay, two-byte escapes, \u escapes and U+2028/U+2029: a table look-up, two
// shuffles and two stores per four bytes, with one length add, instead of a table look-up, a
// store and a dependent length add per byte.
//
// Each byte's output is 1, 2, 4 or 6 bytes long: the byte itself (or, inside a separator, one
// of its escape's digits), a backslash and a letter, "\u20" (the 0xE2 that begins a separator)
// or "\u00" and two hex digits. Four bytes' lengths, 2 bits each, pick where each output byte
// comes from among their own bytes, their second hex digits and the escapes' fixed bytes.

#include <array>
#include <cstddef>
#include <cstdint>


#include "vector_isa.h"

#if defined(PLOVANE_HOST_SSSE3)
#include <tmmintrin.h>
#define PLOVANE_HOST_MIXED_BLOCK 1
#endif

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

#if defined(PLOVANE_HOST_MIXED_BLOCK)

namespace mixed_block_detail {

// Where the bytes of a group of four come from: byte k's first form byte at 2k, its second hex
// digit at 2k + 1, then the fixed bytes.
inline constexpr unsigned char kBackslash = 8, kU = 9, kZero = 10, kTwo = 11;

// One combination of four lengths: the shuffle that writes them (0x80: a byte past the output)
// and how long their output is.
struct alignas(32) GroupPattern {
  unsigned char place[32];
  unsigned char length;
};

// Indexed by the four "2-or-6" bits in bits 0-3 and the four "4-or-6" bits in bits 4-7: a byte
// with neither stays as it is (1), the first alone is a two-byte escape, the second alone the
// start of a separator (4) and both a \u00 escape (6).
inline constexpr std::array<GroupPattern, 256> kGroupPatterns = [] {
  std::array<GroupPattern, 256> table{};
  for (unsigned int index = 0; index < 256; ++index) {
    GroupPattern& g = table[index];
    for (unsigned char& b : g.place) b = 0x80;
    unsigned char at = 0;
    const auto put = [&](unsigned char from) { g.place[at++] = from; };
    for (unsigned int k = 0; k < 4; ++k) {
      const auto own = static_cast<unsigned char>(2 * k);
      const unsigned int kind = (index >> k & 1) | (index >> (k + 4) & 1) << 1;
      if (kind == 0) {
        put(own);
      } else if (kind == 1) {
        put(kBackslash);
        put(own);
      } else if (kind == 2) {
        put(kBackslash);
        put(kU);
        put(kTwo);
        put(kZero);
      } else {
        put(kBackslash);
        put(kU);
        put(kZero);
        put(kZero);
        put(own);
        put(static_cast<unsigned char>(own + 1));
      }
    }
    g.length = at;
  }
  return table;
}();

[[gnu::always_inline]] inline char* writeGroup(char* p, __m128i source, unsigned int index) {
  const GroupPattern& g = kGroupPatterns[index];
  const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(g.place));
  const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.place + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(source, first));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_shuffle_epi8(source, second));
  return p + g.length;
}

}  // namespace mixed_block_detail

// Writes the 16 bytes `v` (valid UTF-8) as a reply string's forms. `sixes` marks the bytes
// that become \u00 escapes, `letters` the controls that become \b, \t, \n, \f or \r, `twos`
// those and the quotes and backslashes, `separators` the 0xE2 that begin U+2028 or U+2029,
// `second` and `third` the bytes after them (which may belong to a separator that began in the
// block before). At most 96 bytes are written, the block's worst case.
[[gnu::always_inline]] inline char* writeMixedBlock(char* p, __m128i v, __m128i sixes, __m128i letters, __m128i twos,
                                                    __m128i separators, __m128i second, __m128i third) {
  using namespace mixed_block_detail;
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  // The letters by the controls' low four bits.
  const __m128i letterOf = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  const __m128i lowNibbles = _mm_and_si128(v, nibble);
  const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
  const __m128i low = _mm_shuffle_epi8(digits, lowNibbles);
  // Each byte's first form byte: itself, its letter, its first hex digit, or, in a separator,
  // the escape's "2" (for 0x80) and its "8" or "9" (for 0xA8 or 0xA9).
  const __m128i shift = _mm_or_si128(_mm_and_si128(second, _mm_set1_epi8(static_cast<char>(0x80 - '2'))),
                                     _mm_and_si128(third, _mm_set1_epi8(static_cast<char>(0xA8 - '8'))));
  __m128i own = _mm_andnot_si128(_mm_or_si128(sixes, letters), _mm_sub_epi8(v, shift));
  own = _mm_or_si128(own, _mm_and_si128(sixes, high));
  own = _mm_or_si128(own, _mm_and_si128(letters, _mm_shuffle_epi8(letterOf, lowNibbles)));
  const __m128i fixed = _mm_setr_epi8('\\', 'u', '0', '2', 0, 0, 0, 0, '\\', 'u', '0', '2', 0, 0, 0, 0);
  const __m128i pairsLow = _mm_unpacklo_epi8(own, low);
  const __m128i pairsHigh = _mm_unpackhi_epi8(own, low);
  // Each group's index in one byte of a mask: its four "2-or-6" lanes, then its four "4-or-6".
  const __m128i twoOrSix = _mm_or_si128(twos, sixes);
  const __m128i fourOrSix = _mm_or_si128(separators, sixes);
  auto first = static_cast<unsigned int>(_mm_movemask_epi8(_mm_unpacklo_epi32(twoOrSix, fourOrSix)));
  auto last = static_cast<unsigned int>(_mm_movemask_epi8(_mm_unpackhi_epi32(twoOrSix, fourOrSix)));
  p = writeGroup(p, _mm_unpacklo_epi64(pairsLow, fixed), first & 0xFF);
  p = writeGroup(p, _mm_unpackhi_epi64(pairsLow, fixed), first >> 8);
  p = writeGroup(p, _mm_unpacklo_epi64(pairsHigh, fixed), last & 0xFF);
  return writeGroup(p, _mm_unpackhi_epi64(pairsHigh, fixed), last >> 8);
}

#endif

}  // namespace plovane::host
