#pragma once
// Checking a JSON string 64 bytes at a time: where it ends, and whether anything before its end
// breaks the rules (a raw control byte, an unknown escape, a \u without four hex digits). Escapes
// are told apart from plain bytes with bit masks instead of a branch per backslash, so a string
// full of escapes costs about what a plain one does.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "byte_lanes.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

class StringBlockScanner {
 public:
  static constexpr std::size_t kBytes = 64;
  static constexpr std::size_t kGoesOn = kBytes;      // no closing quote in the block, nothing wrong
  static constexpr std::size_t kBroken = kBytes + 1;  // something before the closing quote is wrong

  // Scans the next 64 bytes of the string: the position of its closing quote, kGoesOn or kBroken.
  [[gnu::always_inline]] std::size_t scan(const unsigned char* block) {
    using namespace byte_lanes;
    const std::uint64_t quote = bits64(block, [](Lanes v) { return equal(v, '"'); });
    const std::uint64_t backslash = bits64(block, [](Lanes v) { return equal(v, '\\'); });
    const std::uint64_t control = bits64(block, [](Lanes v) { return within(v, 0, 0x1F); });
    if ((backslash | escapedFirst_ | hexCarried_) == 0) {
      const std::uint64_t stop = quote | control;
      if (stop == 0) return kGoesOn;
      const auto at = static_cast<std::size_t>(std::countr_zero(stop));
      return (quote >> at & 1) != 0 ? at : kBroken;
    }
    const std::uint64_t escaped = escapedBytes(backslash);
    const std::uint64_t letters = bits64(block, [](Lanes v) {
      return equal(v, '"') | equal(v, '\\') | equal(v, '/') | equal(v, 'b') | equal(v, 'f') | equal(v, 'n') |
             equal(v, 'r') | equal(v, 't') | equal(v, 'u');
    });
    const std::uint64_t u = escaped & bits64(block, [](Lanes v) { return equal(v, 'u'); });
    // The four bytes after each \u, some of them carried over from the block before.
    const std::uint64_t hexNeeded = u << 1 | u << 2 | u << 3 | u << 4 | hexCarried_;
    hexCarried_ = u >> 60 | u >> 61 | u >> 62 | u >> 63;
    const std::uint64_t hex =
        hexNeeded == 0 ? 0
                       : bits64(block, [](Lanes v) { return within(v, '0', '9') | within(v, 'a', 'f') | within(v, 'A', 'F'); });
    const std::uint64_t wrong = control | (escaped & ~letters) | (hexNeeded & ~hex);
    const std::uint64_t end = quote & ~escaped;
    if (end == 0) return wrong != 0 ? kBroken : kGoesOn;
    const auto at = static_cast<std::size_t>(std::countr_zero(end));
    // A wrong byte at the quote itself counts: a \u whose digits the quote cuts short.
    const std::uint64_t throughEnd = (std::uint64_t{2} << at) - 1;
    return (wrong & throughEnd) != 0 ? kBroken : at;
  }

 private:
  // The bytes that an escaping backslash precedes, other than backslashes (an escaped backslash
  // is always right): a backslash escapes the next byte when it ends a run of odd length. A run
  // is found by adding its first bit to it, which carries past its end; runs that start on even
  // and odd positions are added apart, so the parity of where the carry lands gives the length's.
  [[gnu::always_inline]] std::uint64_t escapedBytes(std::uint64_t backslash) {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    constexpr std::uint64_t kOdd = ~kEven;
    const std::uint64_t first = escapedFirst_;
    const std::uint64_t runs = backslash & ~first;  // an escaped first byte begins no escape
    const std::uint64_t starts = runs & ~(runs << 1);
    const std::uint64_t evenEnds = (runs + (starts & kEven)) & ~runs;
    const std::uint64_t oddSum = runs + (starts & kOdd);
    escapedFirst_ = oddSum < runs ? 1 : 0;  // an odd run reaches past the block: it escapes the next byte
    const std::uint64_t oddEnds = oddSum & ~runs;
    return (evenEnds & kOdd) | (oddEnds & kEven) | first;
  }

  std::uint64_t escapedFirst_ = 0;  // 1 when the block's first byte is escaped
  std::uint64_t hexCarried_ = 0;    // the block's first bytes that must be hex digits
};

}  // namespace plovane::host
