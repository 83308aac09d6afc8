/*
 * Compares two UTF-8 strings without regard to letter case by folding them one character at a
 * time. equalFold walks both texts with separate positions, decodes a character from each and
 * stops at the first pair whose folded values differ. simpleFold supplies those values: ASCII by
 * arithmetic, other characters by a binary search in a constant table of runs. Nothing is
 * allocated and no state is kept between calls.
 */
#include "plovane/host/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "plovane/common/utf8.h"

namespace plovane::host {

namespace {

// Runs of characters that fold by the same offset: every `stride`-th character from `first`
// to `last` folds to itself plus `delta`. Generated from the Unicode case-folding data
// (statuses C and S) for the blocks named in the header.
struct FoldRun {
  char32_t first;
  // Inclusive: a run for a single character has first equal to last.
  char32_t last;
  // Signed, because some folds go down: U+0178 plus -121 gives U+00FF.
  std::int32_t delta;
  // Stride 2 serves stretches where capitals and small letters alternate: in the run 0x0139 to
  // 0x0147, 0x0139 folds to 0x013A, while 0x013A sits at offset 1 and stays as it is. It is used
  // as a divisor, so it must not be zero.
  std::uint32_t stride;
};

// Must stay sorted by first, with no overlapping runs: the lookup is a binary search that examines
// a single run.
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1},
    {0x00B5, 0x00B5, 775, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x017F, 0x017F, -268, 1},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0345, 0x0345, 116, 1},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03C2, 0x03C2, 1, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D0, 0x03D0, -30, 1},
    {0x03D1, 0x03D1, -25, 1},
    {0x03D5, 0x03D5, -15, 1},
    {0x03D6, 0x03D6, -22, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F0, 0x03F0, -54, 1},
    {0x03F1, 0x03F1, -48, 1},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x1C80, 0x1C80, -6222, 1},
    {0x1C81, 0x1C81, -6221, 1},
    {0x1C82, 0x1C82, -6212, 1},
    {0x1C83, 0x1C84, -6210, 1},
    {0x1C85, 0x1C85, -6211, 1},
    {0x1C86, 0x1C86, -6204, 1},
    {0x1C87, 0x1C87, -6180, 1},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1FBE, 0x1FBE, -7173, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
};

}  // namespace

char32_t simpleFold(char32_t c) {
  // Most keys are expected to be settled here without a search; the table's first run gives the
  // same result for A to Z.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run that starts at or before c.
  const auto* it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                    [](char32_t value, const FoldRun& run) { return value < run.first; });
  if (it == std::begin(kFoldRuns)) return c;
  const FoldRun& run = *std::prev(it);
  // The run found may end before c, or c may fall between two strides. U+0130 finds the run 0x0100
  // to 0x012E, lies past its end and folds to itself.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  // Added as signed numbers, since delta can be negative: U+212A is 8490, and 8490 - 8383 = 107,
  // the letter k.
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// Lengths are not compared up front, because characters that fold together can take different
// numbers of bytes: the three-byte U+212A equals the one-byte k.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // The shortcut needs ASCII on both sides. With ASCII on one side only, the pair can still
    // match, as s does with U+017F, so it goes through the decoder.
    if (ca < 0x80 && cb < 0x80) {
      if (simpleFold(ca) != simpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Utf8Char ra = decodeUtf8(a, i);
    const Utf8Char rb = decodeUtf8(b, j);
    if (simpleFold(ra.codePoint) != simpleFold(rb.codePoint)) return false;
    // Each position advances by its own character's length, which must be at least 1 for the loop
    // to end.
    i += ra.length;
    j += rb.length;
  }
  // Both texts must be used up together: "ab" against "abc" leaves j at 2 of 3 and is unequal. Two
  // empty texts are equal.
  return i == a.size() && j == b.size();
}

}  // namespace plovane::host
