#pragma once
// An outside view of the JSON the host writes, kept apart from the host's own code: a strict
// UTF-8 check and a strict JSON check as a browser reads a message (any raw byte that is not
// UTF-8 refuses the text; a \u escape of a lone surrogate is allowed, as JSON allows it), and
// the host's string escaping and body compaction written the slow, obvious way, one character
// at a time. Tests and fuzz targets hold the host's fast writers to these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::testing {

// The length of the well-formed UTF-8 character at `text[i]`, or 0 when none starts there: the
// code point is put together and then checked against the shortest form, the surrogates and
// the top of Unicode.
inline std::size_t strictUtf8Length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    code = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    code = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    code = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = code << 6 | (b & 0x3F);
  }
  constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

inline bool isStrictUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = strictUtf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace strict_json_detail {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Reader {
 public:
  Reader(std::string_view text, bool strictUtf8) : text_(text), strictUtf8_(strictUtf8) {}

  bool wholeText() {
    // Without recursion: each open container is one byte on `open`, so depth costs no stack.
    std::vector<char> open;
    for (;;) {
      space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        ++at_;
        space();
        const char close = c == '{' ? '}' : ']';
        if (peek(close)) {
          ++at_;
        } else {
          open.push_back(close);
          if (close == '}' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      for (;;) {
        space();
        if (open.empty()) return at_ == text_.size();
        if (peek(open.back())) {
          ++at_;
          open.pop_back();
          continue;
        }
        if (!peek(',')) return false;
        ++at_;
        if (open.back() == '}' && !key()) return false;
        break;
      }
    }
  }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  void space() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  bool key() {
    space();
    if (!peek('"') || !string()) return false;
    space();
    if (!peek(':')) return false;
    ++at_;
    return true;
  }

  bool scalar() {
    const char c = text_[at_];
    if (c == '"') return string();
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return number();
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool number() {
    if (peek('-')) ++at_;
    if (peek('0')) {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++at_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++at_;
      if (peek('+') || peek('-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ + 1 >= text_.size()) return false;
        const char e = text_[at_ + 1];
        if (e == 'u') {
          if (text_.size() - at_ < 6) return false;
          for (std::size_t k = 2; k < 6; ++k)
            if (!isHex(text_[at_ + k])) return false;
          at_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          at_ += 2;
        } else {
          return false;
        }
        continue;
      }
      const std::size_t length = strictUtf8Length(text_, at_);
      if (length == 0 && strictUtf8_) return false;
      at_ += length == 0 ? 1 : length;
    }
    return false;
  }

  std::string_view text_;
  bool strictUtf8_;
  std::size_t at_ = 0;
};

}  // namespace strict_json_detail

// True when `text` is one JSON value with optional white space around it, and valid UTF-8.
inline bool isStrictJson(std::string_view text) {
  return isStrictUtf8(text) && strict_json_detail::Reader(text, true).wholeText();
}

// The same grammar, with any bytes allowed inside strings (what the host accepts from peers).
inline bool isJsonGrammar(std::string_view text) { return strict_json_detail::Reader(text, false).wholeText(); }

namespace strict_json_detail {

inline void appendHexEscape(std::string& out, unsigned int code) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
}

}  // namespace strict_json_detail

// `text` as the reply's JSON string, with its quotes.
inline std::string modelJsonString(std::string_view text) {
  using strict_json_detail::appendHexEscape;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = strictUtf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view ch = text.substr(i, length);
    i += length;
    if (ch == "\xe2\x80\xa8" || ch == "\xe2\x80\xa9") {
      appendHexEscape(out, ch[2] == '\xa8' ? 0x2028 : 0x2029);
      continue;
    }
    const auto c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<':
      case '>':
      case '&': appendHexEscape(out, c); break;
      default:
        if (c < 0x20) appendHexEscape(out, c);
        else out += ch;
    }
  }
  return out + "\"";
}

// `raw` (one valid JSON value) without white space between tokens and with <, >, &, U+2028 and
// U+2029 inside strings written as \u escapes; every other byte stays.
inline std::string modelCompactJson(std::string_view raw) {
  using strict_json_detail::appendHexEscape;
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (!strict_json_detail::isSpace(c)) out += c;
      inString = c == '"';
    } else if (c == '\\') {
      out += raw.substr(i, 2);
      ++i;
    } else if (c == '"') {
      out += c;
      inString = false;
    } else if (c == '<' || c == '>' || c == '&') {
      appendHexEscape(out, static_cast<unsigned char>(c));
    } else if (raw.substr(i, 3) == "\xe2\x80\xa8" || raw.substr(i, 3) == "\xe2\x80\xa9") {
      appendHexEscape(out, raw[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace plovane::testing
