#pragma once
// Finding the next byte that needs attention eight bytes at a time, so that plain runs of text
// (most of any real message) are passed over or copied whole instead of byte by byte.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plovane::host::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte of `word` that equals `byte`. A borrow can also mark a byte above a
// true match, never one below it, so the lowest mark is always a true one.
inline std::uint64_t bytesEqual(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// The high bit of each byte of `word` below `limit` (at most 0x80); the lowest mark is true.
inline std::uint64_t bytesBelow(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

// The high bit of each byte of `word` at or above 0x80.
inline std::uint64_t bytesAbove7F(std::uint64_t word) { return word & kHighs; }

// The position of the first byte at or after `i` (and before `n`) that some mark of
// `marks(word)` points at, scanning whole words while they last; `n`, or the start of the last
// partial word, when no word marks one. The caller checks the remaining bytes one by one.
template <typename Marks>
std::size_t skipPlain(const char* data, std::size_t i, std::size_t n, Marks marks) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      if (const std::uint64_t hit = marks(load(data + i)); hit != 0)
        return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      i += 8;
    }
  }
  return i;
}

}  // namespace plovane::host::word_scan
