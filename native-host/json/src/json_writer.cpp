#include "plovane/host/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plovane/common/utf8.h"
#include "word_scan.h"

namespace plovane::host {

namespace {

// Every ASCII byte's form inside a JSON string, padded to 8 bytes so that each is written with
// one fixed-size store: the byte itself, a two-byte escape, or a six-byte \u escape.
struct AsciiForm {
  char text[8];
  unsigned char length;
};

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr AsciiForm unicodeEscape(unsigned int code) {
  return {{'\\', 'u', kHexDigits[(code >> 12) & 0xF], kHexDigits[(code >> 8) & 0xF], kHexDigits[(code >> 4) & 0xF],
           kHexDigits[code & 0xF], 0, 0},
          6};
}

// For reply and envelope strings: every escape that the peers expect.
constexpr std::array<AsciiForm, 128> kStringForms = [] {
  std::array<AsciiForm, 128> table{};
  for (unsigned int c = 0; c < 128; ++c) table[c] = {{static_cast<char>(c), 0, 0, 0, 0, 0, 0, 0}, 1};
  for (unsigned int c = 0; c < 0x20; ++c) table[c] = unicodeEscape(c);
  const std::pair<char, char> shortEscapes[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                                {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
  for (auto [c, letter] : shortEscapes) table[static_cast<unsigned char>(c)] = {{'\\', letter, 0, 0, 0, 0, 0, 0}, 2};
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = unicodeEscape(static_cast<unsigned char>(c));
  return table;
}();

// For strings inside raw JSON that is passed on: only the HTML-significant characters change.
constexpr std::array<AsciiForm, 128> kPassThroughForms = [] {
  std::array<AsciiForm, 128> table{};
  for (unsigned int c = 0; c < 128; ++c) table[c] = {{static_cast<char>(c), 0, 0, 0, 0, 0, 0, 0}, 1};
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = unicodeEscape(static_cast<unsigned char>(c));
  return table;
}();

// Room for the last fixed-size store to run past the end of the real output.
constexpr std::size_t kStoreSlack = 8;

inline char* put(char* p, const AsciiForm& form) {
  std::memcpy(p, form.text, sizeof form.text);
  return p + form.length;
}

// True for a byte that a JSON string for the peers holds as it is.
inline bool standsForItself(unsigned char c) { return c < 0x80 && kStringForms[c].length == 1; }

char* writeUnicodeEscape(char* p, unsigned int code) { return put(p, unicodeEscape(code)); }

bool isLineOrParagraphSeparator(const Utf8Char& ch) { return ch.codePoint == 0x2028 || ch.codePoint == 0x2029; }

// Room for the largest possible result of one write, reused from call to call: written in one
// pass without being cleared first (only its growth is, once), then appended to the output at
// its real size. Clearing and mapping the worst case afresh each time cost more than the
// writing itself.
char* workingBuffer(std::size_t size) {
  // Plain values: a thread-local object with a destructor has that destructor registered on
  // first use, which allocates and ends the process when the allocation fails.
  thread_local char* buffer = nullptr;
  thread_local std::size_t capacity = 0;
  if (capacity < size) {
    std::free(buffer);
    buffer = static_cast<char*>(std::malloc(size));
    capacity = buffer ? size : 0;
    if (!buffer) throw std::bad_alloc();
  }
  return buffer;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  char* const start = workingBuffer(text.size() * 6 + 2 + kStoreSlack);  // no byte takes more than 6
  char* p = start;
  *p++ = '"';
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // A run of bytes that stand for themselves is copied whole (looked for only where one
    // starts, so that text full of escapes pays nothing for it).
    if (standsForItself(data[i]) && i + 1 < n && standsForItself(data[i + 1])) {
      const std::size_t plainEnd = word_scan::skipPlain(text.data(), i, n, [](std::uint64_t word) {
        using namespace word_scan;
        return bytesBelow(word, 0x20) | bytesAbove7F(word) | bytesEqual(word, '"') | bytesEqual(word, '\\') |
               bytesEqual(word, '<') | bytesEqual(word, '>') | bytesEqual(word, '&');
      });
      std::memcpy(p, data + i, plainEnd - i);  // none found in the last few bytes: the byte loop takes them
      p += plainEnd - i;
      i = plainEnd;
      if (i == n) break;
    }
    if (data[i] < 0x80) {
      p = put(p, kStringForms[data[i]]);
      ++i;
      continue;
    }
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
  *p++ = '"';
  out.append(start, static_cast<std::size_t>(p - start));
}

namespace {

constexpr bool isJsonWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isSeparatorAt(const unsigned char* data, std::size_t i, std::size_t n) {
  return i + 2 < n && data[i] == 0xE2 && data[i + 1] == 0x80 && (data[i + 2] == 0xA8 || data[i + 2] == 0xA9);
}

// True for a byte inside a string of raw JSON that is copied as it is.
constexpr bool passesUnchanged(unsigned char c) {
  return c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2;
}

// One pass over raw JSON: writes it compacted to `out`; returns the compacted size.
std::size_t compactPass(std::string_view raw, char* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  char* p = out;
  bool inString = false;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = data[i];
    if (!inString) {
      ++i;
      if (isJsonWhitespace(c)) continue;
      inString = c == '"';
      *p++ = static_cast<char>(c);
      continue;
    }
    // Inside a string, a run of bytes that pass unchanged is copied whole (looked for only
    // where one starts, so that text full of escapes pays nothing for it).
    if (passesUnchanged(c) && i + 1 < n && passesUnchanged(data[i + 1])) {
      const std::size_t plainEnd = word_scan::skipPlain(raw.data(), i, n, [](std::uint64_t word) {
        using namespace word_scan;
        return bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesEqual(word, '<') | bytesEqual(word, '>') |
               bytesEqual(word, '&') | bytesEqual(word, 0xE2);
      });
      if (plainEnd > i) {  // none found in the last few bytes: the byte loop takes them
        std::memcpy(p, data + i, plainEnd - i);
        p += plainEnd - i;
        i = plainEnd;
        continue;
      }
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < n) {
      // An escape stays as it is, whatever it escapes.
      p[0] = '\\';
      p[1] = static_cast<char>(data[i + 1]);
      p += 2;
      i += 2;
      continue;
    } else if (c >= 0x80) {
      if (c == 0xE2 && isSeparatorAt(data, i, n)) {
        p = writeUnicodeEscape(p, data[i + 2] == 0xA8 ? 0x2028u : 0x2029u);
        i += 3;
      } else {
        *p++ = static_cast<char>(c);
        ++i;
      }
      continue;
    }
    p = put(p, kPassThroughForms[c]);
    ++i;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

void appendCompactJson(std::string& out, std::string_view raw) {
  char* const start = workingBuffer(raw.size() * 6 + kStoreSlack);  // each byte at most 6
  out.append(start, compactPass(raw, start));
}

}  // namespace plovane::host
