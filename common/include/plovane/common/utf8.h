#pragma once
// UTF-8 for every program: decoding one character with the strict rules (no overlong forms,
// no surrogates, nothing above U+10FFFF), checking a whole text, and encoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace plovane {

struct Utf8Char {
  char32_t codePoint;  // U+FFFD when the bytes are not a valid sequence
  std::size_t length;  // bytes taken: 1 for an invalid byte, else the sequence's length
  bool valid;
};

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character that starts at `text[pos]` (pos < text.size()). Always inlined: the
// writers call it for every non-ASCII character, and a call costs them a tenth of their time.
[[gnu::always_inline]] inline Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byteAt(0);
  const Utf8Char invalid{kReplacementCharacter, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  const auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    if (k >= left) return false;
    const unsigned char b = byteAt(k);
    return b >= low && b <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return invalid;
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byteAt(1) & 0x3Fu)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!continuation(1, low, high) || !continuation(2)) return invalid;
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((byteAt(1) & 0x3Fu) << 6) | (byteAt(2) & 0x3Fu)),
            3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return invalid;
    return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((byteAt(1) & 0x3Fu) << 12) |
                                  ((byteAt(2) & 0x3Fu) << 6) | (byteAt(3) & 0x3Fu)),
            4, true};
  }
  return invalid;
}

// True when all of `text` is well-formed UTF-8.
inline bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

// `text` with every byte that does not start a valid sequence replaced by U+FFFD.
inline std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += c.length;
  }
  return out;
}

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
template <typename String>
void appendUtf8(String& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace plovane
