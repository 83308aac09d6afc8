#include "plovane/host/json_writer.h"

#include <array>
#include <cstring>

#include "plovane/host/utf8.h"

namespace plovane::host {

namespace {

// How each byte of a string is written: 0 copies it, 1 a two-byte escape, 6 a six-byte escape,
// 0xFF marks the first byte of a non-ASCII character, which needs a closer look.
constexpr unsigned char kMultiByte = 0xFF;

constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 6;
  for (char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) table[static_cast<unsigned char>(c)] = 2;
  for (char c : {'<', '>', '&'}) table[static_cast<unsigned char>(c)] = 6;
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = kMultiByte;
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

char shortEscapeLetter(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return static_cast<char>(c);  // '"' and '\\'
  }
}

char* writeUnicodeEscape(char* p, unsigned int code) {
  std::memcpy(p, "\\u", 2);
  p[2] = kHexDigits[(code >> 12) & 0xF];
  p[3] = kHexDigits[(code >> 8) & 0xF];
  p[4] = kHexDigits[(code >> 4) & 0xF];
  p[5] = kHexDigits[code & 0xF];
  return p + 6;
}

bool isLineOrParagraphSeparator(const Utf8Char& ch) { return ch.codePoint == 0x2028 || ch.codePoint == 0x2029; }

// The size of `text` once escaped, without its quotes.
std::size_t escapedSize(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char cls = kStringClass[static_cast<unsigned char>(text[i])];
    if (cls != kMultiByte) {
      size += cls == 0 ? 1 : cls;
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(text, i);
    size += (!ch.valid || isLineOrParagraphSeparator(ch)) ? 6 : ch.length;
    i += ch.length;
  }
  return size;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + escapedSize(text) + 2);
  char* p = out.data() + start;
  *p++ = '"';
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Copy the run of bytes that need nothing.
    std::size_t runEnd = i;
    while (runEnd < n && kStringClass[static_cast<unsigned char>(data[runEnd])] == 0) ++runEnd;
    if (runEnd > i) {
      std::memcpy(p, data + i, runEnd - i);
      p += runEnd - i;
      i = runEnd;
      if (i >= n) break;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    const unsigned char cls = kStringClass[c];
    if (cls == 2) {
      p[0] = '\\';
      p[1] = shortEscapeLetter(c);
      p += 2;
      ++i;
    } else if (cls == 6) {
      p = writeUnicodeEscape(p, c);
      ++i;
    } else {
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
  *p = '"';
}

void appendCompactJson(std::string& out, std::string_view raw) {
  // Within a string, only the HTML-significant bytes and the two separators change; outside
  // strings, only white space is dropped. The result never grows by more than 6 bytes per 1.
  out.reserve(out.size() + raw.size());
  bool inString = false;
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    // Inside a string: copy up to the next byte that matters.
    std::size_t runEnd = i;
    while (runEnd < n) {
      const char r = raw[runEnd];
      if (r == '"' || r == '\\' || r == '<' || r == '>' || r == '&' || r == '\xE2') break;
      ++runEnd;
    }
    out.append(raw.data() + i, runEnd - i);
    i = runEnd;
    if (i >= n) break;
    const char r = raw[i];
    if (r == '"') {
      inString = false;
      out.push_back(r);
      ++i;
    } else if (r == '\\') {
      out.append(raw.data() + i, std::min<std::size_t>(2, n - i));  // an escape stays as it is
      i += 2;
    } else if (r == '\xE2') {
      if (i + 2 < n && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.push_back(r);
        ++i;
      }
    } else {
      out.append(r == '<' ? "\\u003c" : r == '>' ? "\\u003e" : "\\u0026");
      ++i;
    }
  }
}

}  // namespace plovane::host
