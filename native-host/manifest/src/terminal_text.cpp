/*
 * Makes text of unknown content fit to show or store. terminalSafe turns control characters,
 * direction marks and undecodable bytes into visible escapes and doubles the backslash, so an
 * escape in the output cannot be confused with one typed in the input; validUtf8 keeps all valid
 * characters and puts U+FFFD in place of what does not decode. Both walk the text with decodeUtf8
 * and advance by the length it reports, for invalid input too.
 */
#include "plovane/manifest/terminal_text.h"

#include <cstdio>

#include "plovane/common/utf8.h"

namespace plovane::manifest {

namespace {

// C0 and C1 controls, DEL, the line and paragraph separators, and the marks that reorder
// bidirectional text.
bool mustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string hex(unsigned value, const char* format) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    // Without the cast a byte such as 0xF6 could be sign-extended where char is signed; with it
    // the output is \xF6.
    if (!c.valid) out += hex(static_cast<unsigned char>(text[pos]), "\\x%02X");
    else if (c.codePoint == '\\') out += "\\\\";
    else if (c.codePoint < 0x80 && mustEscape(c.codePoint)) out += hex(c.codePoint, "\\x%02X");
    else if (mustEscape(c.codePoint)) out += hex(c.codePoint, "\\u{%04X}");
    else out.append(text.substr(pos, c.length));
    pos += c.length;
  }
  return out;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (c.valid) out.append(text.substr(pos, c.length));
    else out += "\xEF\xBF\xBD";
    pos += c.length;
  }
  return out;
}

}  // namespace plovane::manifest
