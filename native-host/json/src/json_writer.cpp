#include "plovane/host/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "plovane/common/utf8.h"
#include "byte_lanes.h"
#include "hex_escapes.h"
#include "mixed_block.h"
#include "utf8_check.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

namespace {

// One byte's form in the output: the byte itself, a two-byte escape, or a six-byte \u escape,
// with its length in the last of 8 bytes, so that one load and one fixed-size store write it
// (the length byte lands past the form, where the next form or the slack goes). Length 0 marks
// a byte that the table cannot decide alone (in raw JSON: a quote, a backslash, 0xE2).
struct alignas(8) ByteForm {
  char text[7];
  unsigned char length;
};

using FormTable = std::array<ByteForm, 256>;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr ByteForm unicodeEscape(unsigned int code) {
  return {{'\\', 'u', kHexDigits[(code >> 12) & 0xF], kHexDigits[(code >> 8) & 0xF], kHexDigits[(code >> 4) & 0xF],
           kHexDigits[code & 0xF], 0},
          6};
}

constexpr ByteForm itself(unsigned int c) { return {{static_cast<char>(c), 0, 0, 0, 0, 0, 0}, 1}; }

constexpr ByteForm undecided() { return {{0, 0, 0, 0, 0, 0, 0}, 0}; }

// For reply and envelope strings: every escape that the peers expect. Bytes from 0x80 on stand
// for themselves here; they are written through this table only where their UTF-8 is known to be
// valid and holds no separator.
constexpr FormTable kStringForms = [] {
  FormTable table{};
  for (unsigned int c = 0; c < 256; ++c) table[c] = itself(c);
  for (unsigned int c = 0; c < 0x20; ++c) table[c] = unicodeEscape(c);
  const std::pair<char, char> shortEscapes[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                                {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
  for (auto [c, letter] : shortEscapes) table[static_cast<unsigned char>(c)] = {{'\\', letter, 0, 0, 0, 0, 0}, 2};
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = unicodeEscape(static_cast<unsigned char>(c));
  return table;
}();

// For the inside of strings in raw JSON that is passed on: only the HTML-significant characters
// change; the quote, the backslash and 0xE2 (which may begin U+2028 or U+2029) are decided by
// what surrounds them.
constexpr FormTable kPassThroughForms = [] {
  FormTable table{};
  for (unsigned int c = 0; c < 256; ++c) table[c] = itself(c);
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = unicodeEscape(static_cast<unsigned char>(c));
  for (char c : {'"', '\\', '\xE2'}) table[static_cast<unsigned char>(c)] = undecided();
  return table;
}();

constexpr std::size_t kMostBytesPerByte = 6;  // no byte becomes more than a \u escape
constexpr std::size_t kStoreSlack = 8;        // the last fixed-size store may run past the end
constexpr std::size_t kLongestSequence = 4;   // a UTF-8 sequence may run past a window's end
// Input bytes written per window: their worst-case output stays in the cache between the
// zero-filling that makes it part of the string and the writing.
constexpr std::size_t kWindowBytes = 16 * 1024;
// Bytes written a character at a time where the UTF-8 check stops, before the 16-byte steps
// resume: the 16 bytes that held the wrong byte and the character cut before them (up to 4), so
// that the check does not stop at the same bytes again.
constexpr std::size_t kCharacterByCharacterBytes = 20;

inline char* put(char* p, const ByteForm& form) {
  std::memcpy(p, &form, sizeof form);
  return p + form.length;
}

// The escapes written outside the tables, kept as constants: building one on the stack and
// loading it whole makes each store wait for the bytes to arrive.
constexpr ByteForm kLineSeparatorEscape = unicodeEscape(0x2028);
constexpr ByteForm kParagraphSeparatorEscape = unicodeEscape(0x2029);
constexpr ByteForm kReplacementEscape = unicodeEscape(kReplacementCharacter);

// Writes straight into the end of a string, so that nothing is copied afterwards. The room for
// the worst case is reserved once and left untouched; it becomes part of the string one window
// at a time, just before it is written, so that the zero-filling of `resize` touches memory that
// is written next and still in the cache. The only allocation is the reservation, before
// anything is written: when it fails, the string is as it was.
class StringTail {
 public:
  StringTail(std::string& out, std::size_t mostBytes) : out_(out), start_(out.size()) {
    // Growing at least twofold, as appending would: strings written one after another into the
    // same output reallocate it a logarithmic number of times, not once each.
    const std::size_t needed = start_ + mostBytes + kStoreSlack;
    if (out_.capacity() < needed) out_.reserve(std::max(needed, 2 * out_.capacity()));
  }

  // Where writing starts.
  char* begin() { return room(out_.data() + start_, 0); }

  // Makes the `bytes` after `p` (and the slack) part of the string; the storage does not move,
  // as the size stays within the reservation.
  char* room(char* p, std::size_t bytes) {
    const std::size_t at = static_cast<std::size_t>(p - out_.data());
    const std::size_t needed = at + bytes + kStoreSlack;
    if (out_.size() < needed) out_.resize(std::min(needed, out_.capacity()));
    return out_.data() + at;
  }

  // Ends the string at `p`.
  void finish(char* p) { out_.resize(static_cast<std::size_t>(p - out_.data())); }

 private:
  std::string& out_;
  std::size_t start_;
};

// The bytes that always become six-byte escapes.
byte_lanes::Lanes htmlSignificant(byte_lanes::Lanes v) {
  using namespace byte_lanes;
  return equal(v, '<') | equal(v, '>') | equal(v, '&');
}

#if defined(PLOVANE_HOST_SSE) || defined(PLOVANE_HOST_NEON)
// The bytes that kStringForms changes.
byte_lanes::Lanes changedInString(byte_lanes::Lanes v) {
  using namespace byte_lanes;
  return within(v, 0, 0x1F) | equal(v, '"') | equal(v, '\\') | htmlSignificant(v);
}
#endif

// The bytes that kPassThroughForms leaves undecided.
byte_lanes::Lanes undecidedInRawString(byte_lanes::Lanes v) {
  using namespace byte_lanes;
  return equal(v, '"') | equal(v, '\\') | equal(v, 0xE2);
}

constexpr std::uint32_t kAllOfBlock = 0xFFFF;

char* putEach(char* p, const unsigned char* data, std::size_t from, std::size_t to, const FormTable& forms) {
  for (std::size_t k = from; k < to; ++k) p = put(p, forms[data[k]]);
  return p;
}

// Writes the 16 bytes at `data` through `forms`, which decides each of them; `changed` marks
// those that it changes.
char* writeBlock(char* p, const unsigned char* data, std::uint32_t changed, const FormTable& forms) {
  if (changed == 0) {
    byte_lanes::store(p, byte_lanes::load(data));
    return p + byte_lanes::kWidth;
  }
  if (changed == kAllOfBlock && byte_lanes::bits(htmlSignificant(byte_lanes::load(data))) == kAllOfBlock) {
    writeHexEscapes(p, data);
    return p + kHexEscapesOut;
  }
  return putEach(p, data, 0, byte_lanes::kWidth, forms);
}

bool isSeparatorAt(const unsigned char* data, std::size_t i) {
  return data[i] == 0xE2 && data[i + 1] == 0x80 && (data[i + 2] == 0xA8 || data[i + 2] == 0xA9);
}

char* writeSeparator(char* p, const unsigned char* data, std::size_t i) {
  return put(p, data[i + 2] == 0xA8 ? kLineSeparatorEscape : kParagraphSeparatorEscape);
}

// Writes the valid UTF-8 text from `i` to `end` a byte or a separator at a time.
char* writeValidTail(char* p, const unsigned char* data, std::size_t i, std::size_t end) {
  while (i < end) {
    if (isSeparatorAt(data, i)) {
      p = writeSeparator(p, data, i);
      i += 3;
    } else {
      p = put(p, kStringForms[data[i++]]);
    }
  }
  return p;
}

#if defined(PLOVANE_HOST_MIXED_BLOCK)

// Writes the valid UTF-8 text from `i` to `end`, 16 bytes at a time: a block that nothing
// changes is copied whole, a block of only <, > and & becomes escapes in whole-vector stores,
// any other is written with byte shuffles, separators included. In valid text an 0xE2 begins
// three bytes before `end`.
char* writeValidText(char* p, const unsigned char* data, std::size_t i, std::size_t end) {
  using namespace byte_lanes;
  // The separators of the last block that was not copied whole (only its last two lanes count,
  // and they are clear whenever `carried` is), and how many bytes of this block belong to one
  // that began in the block before.
  __m128i before = _mm_setzero_si128();
  std::uint32_t carried = 0;
  // A separator that starts in a block ends up to two bytes past it.
  while (i + kWidth + 2 <= end) {
    const Lanes v = load(data + i);
    const Lanes third = load(data + i + 2);
    const Lanes separators = equal(v, 0xE2) & equal(load(data + i + 1), 0x80) & within(third, 0xA8, 0xA9);
    const std::uint32_t changed = bits(changedInString(v) | separators) | carried;
    if (changed == 0) {
      store(p, v);
      p += kWidth;
      i += kWidth;
      continue;
    }
    const Lanes html = htmlSignificant(v);
    if (changed == kAllOfBlock && bits(html) == kAllOfBlock) {
      writeHexEscapes(p, data + i);
      p += kHexEscapesOut;
    } else {
      // \b, \t, \n, \f and \r: the bytes that equal their low four bits' entry here.
      const __m128i lettered = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 8, 9, 10, -1, 12, 13, -1, -1);
      const __m128i letters = _mm_cmpeq_epi8(_mm_shuffle_epi8(lettered, v.v), v.v);
      const __m128i sixes = (html | Lanes{_mm_andnot_si128(letters, within(v, 0, 0x1F).v)}).v;
      const __m128i twos = (Lanes{letters} | equal(v, '"') | equal(v, '\\')).v;
      p = writeMixedBlock(p, v.v, sixes, letters, twos, separators.v,
                          _mm_alignr_epi8(separators.v, before, 15), _mm_alignr_epi8(separators.v, before, 14));
    }
    before = separators.v;
    carried = bits(separators) >> 14;
    i += kWidth;
  }
  // The rest of a separator that began in the last block.
  if (carried == 2) *p++ = '2';
  if (carried != 0) {
    i += carried == 2 ? 1 : 0;
    *p++ = static_cast<char>(data[i++] - (0xA8 - '8'));
  }
  return writeValidTail(p, data, i, end);
}

#elif !defined(PLOVANE_HOST_SSE) && !defined(PLOVANE_HOST_NEON)

// Without a vector unit a byte at a time through the table is the fastest: 16 lanes emulated
// with loops cost several times more.
char* writeValidText(char* p, const unsigned char* data, std::size_t i, std::size_t end) {
  return writeValidTail(p, data, i, end);
}

#else

// Writes the valid UTF-8 text from `i` to `end`, 16 bytes at a time: a block that nothing
// changes is copied whole, any other is written through the table without a branch per byte,
// between the U+2028 and U+2029 that it holds. In valid text an 0xE2 begins three bytes
// before `end`.
char* writeValidText(char* p, const unsigned char* data, std::size_t i, std::size_t end) {
  using namespace byte_lanes;
  // A separator that starts in a block ends up to two bytes past it.
  while (i + kWidth + 2 <= end) {
    const Lanes v = load(data + i);
    const Lanes third = load(data + i + 2);
    const Lanes separators = equal(v, 0xE2) & equal(load(data + i + 1), 0x80) & within(third, 0xA8, 0xA9);
    const std::uint32_t starts = bits(separators);
    if (starts == 0) {
      p = writeBlock(p, data + i, bits(changedInString(v)), kStringForms);
      i += kWidth;
      continue;
    }
    std::size_t k = 0;
    for (std::uint32_t left = starts; left != 0; left &= left - 1) {
      const auto at = static_cast<std::size_t>(std::countr_zero(left));
      p = writeSeparator(putEach(p, data + i, k, at, kStringForms), data + i, at);
      k = at + 3;
    }
    p = putEach(p, data + i, k, kWidth, kStringForms);
    i += std::max(k, kWidth);
  }
  return writeValidTail(p, data, i, end);
}

#endif

// The end of the character that the byte before `at` belongs to, when `at` cuts one.
std::size_t endOfCutCharacter(const unsigned char* data, std::size_t at, std::size_t n) {
  const std::size_t most = std::min(n, at + kLongestSequence - 1);
  while (at < most && (data[at] & 0xC0) == 0x80) ++at;
  return at;
}

// Writes the character at `i` the long way, as decodeUtf8 reads it: in a window that holds bytes
// that are not UTF-8.
char* writeCharacter(char* p, std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return put(p, kStringForms[c]);
  }
  const Utf8Char ch = decodeUtf8(text, i);
  i += ch.length;
  if (!ch.valid) return put(p, kReplacementEscape);
  if (ch.codePoint == 0x2028) return put(p, kLineSeparatorEscape);
  if (ch.codePoint == 0x2029) return put(p, kParagraphSeparatorEscape);
  std::memcpy(p, text.data() + i - ch.length, ch.length);
  return p + ch.length;
}

// Writes the bytes of a raw JSON string from `i` up to the next byte that kPassThroughForms
// cannot decide, or up to `end`, 16 bytes at a time: a block that nothing changes is copied
// whole, a block of only <, > and & becomes escapes in whole-vector stores, any other block is
// written byte by byte without a branch per byte.
char* writeDecidedBytes(char* p, const unsigned char* data, std::size_t& i, std::size_t end) {
  using namespace byte_lanes;
  while (i + kWidth <= end) {
    const Lanes v = load(data + i);
    const std::uint32_t undecided = bits(undecidedInRawString(v));
    if (undecided == 0) {
      p = writeBlock(p, data + i, bits(htmlSignificant(v)), kPassThroughForms);
      i += kWidth;
      continue;
    }
    const auto decided = static_cast<std::size_t>(std::countr_zero(undecided));
    p = putEach(p, data + i, 0, decided, kPassThroughForms);
    i += decided;
    return p;
  }
  while (i < end && kPassThroughForms[data[i]].length != 0) p = put(p, kPassThroughForms[data[i++]]);
  return p;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  StringTail tail(out, n * kMostBytesPerByte + 2);
  char* p = tail.begin();
  p = tail.room(p, 1);
  *p++ = '"';
  for (std::size_t i = 0; i < n;) {
    const std::size_t windowEnd = std::min(n, i + kWindowBytes);
    p = tail.room(p, (windowEnd - i + kLongestSequence) * kMostBytesPerByte);
    // Valid UTF-8 (nearly all text) is written 16 bytes at a time, up to the first bytes that
    // are not; those and the rest of their step are written a character at a time, and the
    // next window starts after them.
    const std::size_t end = endOfCutCharacter(data, windowEnd, n);
    const std::size_t valid = i + validUtf8Prefix(data + i, end - i);
    p = writeValidText(p, data, i, valid);
    i = valid;
    const std::size_t slowEnd = std::min(windowEnd, i + kCharacterByCharacterBytes);
    while (i < slowEnd) p = writeCharacter(p, text, i);
  }
  p = tail.room(p, 1);
  *p++ = '"';
  tail.finish(p);
}

namespace {

constexpr bool isJsonWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void appendCompactJson(std::string& out, std::string_view raw) {
  const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  StringTail tail(out, n * kMostBytesPerByte);
  char* p = tail.begin();
  bool inString = false;
  for (std::size_t i = 0; i < n;) {
    const std::size_t windowEnd = std::min(n, i + kWindowBytes);
    // An escape or a separator may run 2 bytes past the window's end.
    p = tail.room(p, (windowEnd - i + kLongestSequence) * kMostBytesPerByte);
    while (i < windowEnd) {
      if (inString) {
        p = writeDecidedBytes(p, data, i, windowEnd);
        if (i >= windowEnd) break;
      }
      const unsigned char c = data[i];
      if (!inString) {
        ++i;
        if (isJsonWhitespace(c)) continue;
        inString = c == '"';
        *p++ = static_cast<char>(c);
      } else if (c == '"') {
        inString = false;
        *p++ = '"';
        ++i;
      } else if (c == '\\' && i + 1 < n) {
        // An escape stays as it is, whatever it escapes.
        p[0] = '\\';
        p[1] = static_cast<char>(data[i + 1]);
        p += 2;
        i += 2;
      } else if (i + 2 < n && isSeparatorAt(data, i)) {
        p = writeSeparator(p, data, i);
        i += 3;
      } else {
        *p++ = static_cast<char>(c);
        ++i;
      }
    }
  }
  tail.finish(p);
}

}  // namespace plovane::host
