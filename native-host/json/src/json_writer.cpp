#include "plovane/host/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "plovane/common/utf8.h"
#include "word_scan.h"

namespace plovane::host {

namespace {

// One byte's form in the output, padded to 8 bytes so that each is written with one fixed-size
// store: the byte itself, a two-byte escape, or a six-byte \u escape. Length 0 marks a byte that
// the table cannot decide alone (the start of a UTF-8 sequence, a quote, a backslash).
// Aligned to 16 bytes, so that finding a byte's entry is a shift.
struct alignas(16) ByteForm {
  char text[8];
  unsigned char length;
};

using FormTable = std::array<ByteForm, 256>;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr ByteForm unicodeEscape(unsigned int code) {
  return {{'\\', 'u', kHexDigits[(code >> 12) & 0xF], kHexDigits[(code >> 8) & 0xF], kHexDigits[(code >> 4) & 0xF],
           kHexDigits[code & 0xF], 0, 0},
          6};
}

constexpr ByteForm itself(unsigned int c) { return {{static_cast<char>(c), 0, 0, 0, 0, 0, 0, 0}, 1}; }

constexpr ByteForm undecided() { return {{0, 0, 0, 0, 0, 0, 0, 0}, 0}; }

// For reply and envelope strings: every escape that the peers expect; bytes from 0x80 on are
// decided by their UTF-8 sequence.
constexpr FormTable kStringForms = [] {
  FormTable table{};
  for (unsigned int c = 0; c < 128; ++c) table[c] = itself(c);
  for (unsigned int c = 0; c < 0x20; ++c) table[c] = unicodeEscape(c);
  const std::pair<char, char> shortEscapes[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                                {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
  for (auto [c, letter] : shortEscapes) table[static_cast<unsigned char>(c)] = {{'\\', letter, 0, 0, 0, 0, 0, 0}, 2};
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = unicodeEscape(static_cast<unsigned char>(c));
  for (unsigned int c = 0x80; c < 256; ++c) table[c] = undecided();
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

inline char* put(char* p, const ByteForm& form) {
  std::memcpy(p, form.text, sizeof form.text);
  return p + form.length;
}

char* writeUnicodeEscape(char* p, unsigned int code) { return put(p, unicodeEscape(code)); }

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

// The bytes that a table cannot decide, and the bytes that it changes, marked in a word (the
// lowest mark of each is exact, see word_scan.h).
struct StringMarks {
  static std::uint64_t undecided(std::uint64_t word) { return word_scan::bytesAbove7F(word); }
  static std::uint64_t changed(std::uint64_t word) {
    using namespace word_scan;
    return bytesBelow(word, 0x20) | bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesEqual(word, '<') |
           bytesEqual(word, '>') | bytesEqual(word, '&');
  }
};

struct PassThroughMarks {
  static std::uint64_t undecided(std::uint64_t word) {
    using namespace word_scan;
    return bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesEqual(word, 0xE2);
  }
  static std::uint64_t changed(std::uint64_t word) {
    using namespace word_scan;
    return bytesEqual(word, '<') | bytesEqual(word, '>') | bytesEqual(word, '&');
  }
};

// Writes the bytes from `i` through `forms` up to the next byte that the table cannot decide,
// or up to `end`, a word at a time: a word that nothing changes is copied whole, any other is
// written byte by byte without a branch per byte.
template <typename Marks>
char* writeDecidedBytes(char* p, const unsigned char* data, std::size_t& i, std::size_t end, const FormTable& forms) {
  // The first marked byte is the lowest one only in a little-endian word; elsewhere the byte
  // loop below does all the work.
  while (std::endian::native == std::endian::little && i + 8 <= end) {
    const std::uint64_t word = word_scan::load(reinterpret_cast<const char*>(data + i));
    const std::uint64_t undecided = Marks::undecided(word);
    if (undecided == 0) {
      if (Marks::changed(word) == 0) {
        std::memcpy(p, &word, sizeof word);
        p += sizeof word;
      } else {
        for (std::size_t k = 0; k < 8; ++k) p = put(p, forms[data[i + k]]);
      }
      i += 8;
      continue;
    }
    const std::size_t decided = static_cast<std::size_t>(std::countr_zero(undecided)) / 8;
    for (std::size_t k = 0; k < decided; ++k) p = put(p, forms[data[i + k]]);
    i += decided;
    return p;
  }
  while (i < end && forms[data[i]].length != 0) p = put(p, forms[data[i++]]);
  return p;
}

bool isLineOrParagraphSeparator(const Utf8Char& ch) { return ch.codePoint == 0x2028 || ch.codePoint == 0x2029; }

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
    while (i < windowEnd) {
      p = writeDecidedBytes<StringMarks>(p, data, i, windowEnd, kStringForms);
      if (i >= windowEnd) break;
      const Utf8Char ch = decodeUtf8(text, i);
      if (!ch.valid) {
        p = writeUnicodeEscape(p, kReplacementCharacter);
      } else if (isLineOrParagraphSeparator(ch)) {
        p = writeUnicodeEscape(p, static_cast<unsigned int>(ch.codePoint));
      } else {
        std::memcpy(p, data + i, ch.length);
        p += ch.length;
      }
      i += ch.length;
    }
  }
  p = tail.room(p, 1);
  *p++ = '"';
  tail.finish(p);
}

namespace {

constexpr bool isJsonWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isSeparatorAt(const unsigned char* data, std::size_t i, std::size_t n) {
  return i + 2 < n && data[i] == 0xE2 && data[i + 1] == 0x80 && (data[i + 2] == 0xA8 || data[i + 2] == 0xA9);
}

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
        p = writeDecidedBytes<PassThroughMarks>(p, data, i, windowEnd, kPassThroughForms);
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
      } else if (isSeparatorAt(data, i, n)) {
        p = writeUnicodeEscape(p, data[i + 2] == 0xA8 ? 0x2028u : 0x2029u);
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
