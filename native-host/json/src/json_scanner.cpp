/*
 * Checks JSON text against the grammar without building a tree, and reports a value as its kind
 * plus the slice of the input that it covers. The scan helpers share one cursor, passed by
 * reference, which each moves past what it accepts; the bytes that follow are left for the caller
 * to judge. Contents are decoded in a second step: the string and integer functions take the raw
 * slice of a token, and string decoding relies on the scan having accepted that slice first.
 */
#include "plovane/host/json_scanner.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "plovane/common/utf8.h"
#include "string_block.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

namespace {

constexpr bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for other characters is not checked by decodeJsonString, so the escapes it reads must
// already be known to hold four hex digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans a string whose opening quote is at `pos`; leaves `pos` past the closing quote.
bool scanString(std::string_view text, std::size_t& pos) {
  constexpr std::size_t kBytes = StringBlockScanner::kBytes;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  StringBlockScanner scanner;
  for (std::size_t i = pos + 1;; i += kBytes) {
    // A whole block would read past the end of the text here. `i` is at most `n`, since it only
    // advances after a full block fitted, so `n - i` cannot wrap.
    if (i + kBytes > n) {
      // The last bytes, padded with control bytes: a string that they do not close is broken.
      unsigned char last[kBytes] = {};
      std::memcpy(last, data + i, n - i);
      const std::size_t found = scanner.scan(last);
      if (found >= kBytes) return false;
      // `found` counts from the block's start: for "ab" with its quotes at position 0, `i` is 1
      // and `found` is 2, so `pos` becomes 4.
      pos = i + found + 1;
      return true;
    }
    const std::size_t found = scanner.scan(data + i);
    if (found == StringBlockScanner::kBroken) return false;
    if (found != StringBlockScanner::kGoesOn) {
      pos = i + found + 1;
      return true;
    }
  }
}

bool scanDigits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  return pos > start;
}

// Needs `pos` inside the text. After a leading zero no more integer digits are taken: 012 stops at
// the 1, which the caller then finds where a comma, a bracket or the end should be.
bool scanNumber(std::string_view text, std::size_t& pos) {
  if (text[pos] == '-') ++pos;
  if (pos >= text.size()) return false;
  if (text[pos] == '0') {
    ++pos;
  } else if (!scanDigits(text, pos)) {
    return false;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!scanDigits(text, pos)) return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!scanDigits(text, pos)) return false;
  }
  return true;
}

bool scanLiteral(std::string_view text, std::size_t& pos, std::string_view word) {
  // `substr` clamps at the end of the text, so a cut-off word such as "tru" compares unequal
  // instead of being read past.
  if (text.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

// After an opening brace or a comma inside an object: a key string, white space and a colon.
bool scanMemberKey(std::string_view text, std::size_t& pos) {
  skipJsonWhitespace(text, pos);
  if (pos >= text.size() || text[pos] != '"' || !scanString(text, pos)) return false;
  skipJsonWhitespace(text, pos);
  if (pos >= text.size() || text[pos] != ':') return false;
  ++pos;
  return true;
}

JsonKind kindOf(char first) {
  switch (first) {
    case '{': return JsonKind::object;
    case '[': return JsonKind::array;
    case '"': return JsonKind::string;
    case 't':
    case 'f': return JsonKind::boolean;
    case 'n': return JsonKind::null;
    default: return JsonKind::number;
  }
}

}  // namespace

void skipJsonWhitespace(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isWhitespace(text[pos])) ++pos;
}

// Works on its own cursor `i`, so on failure `pos` has moved past the leading white space only.
// Nesting is kept in `open` instead of in recursion, so deep input does not use up the call stack.
std::optional<JsonToken> scanJsonValue(std::string_view text, std::size_t& pos) {
  skipJsonWhitespace(text, pos);
  if (pos >= text.size()) return std::nullopt;
  const std::size_t start = pos;
  std::vector<char> open;  // the closing bracket of each container we are inside

  std::size_t i = pos;
  for (;;) {
    // A value starts here.
    skipJsonWhitespace(text, i);
    if (i >= text.size()) return std::nullopt;
    bool scanned = true;
    switch (text[i]) {
      case '{':
      case '[': {
        // Checked before the container is known to be empty, so even [] is refused once the limit
        // is reached.
        if (open.size() >= kMaxJsonDepth) return std::nullopt;
        const char close = text[i] == '{' ? '}' : ']';
        ++i;
        skipJsonWhitespace(text, i);
        if (i < text.size() && text[i] == close) {
          ++i;  // an empty container is a complete value
          break;
        }
        open.push_back(close);
        if (close == '}' && !scanMemberKey(text, i)) return std::nullopt;
        continue;  // its first element follows
      }
      case '"': scanned = scanString(text, i); break;
      case 't': scanned = scanLiteral(text, i, "true"); break;
      case 'f': scanned = scanLiteral(text, i, "false"); break;
      case 'n': scanned = scanLiteral(text, i, "null"); break;
      default:
        scanned = (text[i] == '-' || isDigit(text[i])) && scanNumber(text, i);
        break;
    }
    if (!scanned) return std::nullopt;

    // A value has ended: close containers until one continues with a comma.
    for (;;) {
      // The outermost value is complete; whatever follows it is not looked at.
      if (open.empty()) {
        pos = i;
        return JsonToken{kindOf(text[start]), text.substr(start, i - start)};
      }
      skipJsonWhitespace(text, i);
      if (i >= text.size()) return std::nullopt;
      // [[1]] passes here twice after the 1, popping one bracket each time.
      if (text[i] == open.back()) {
        open.pop_back();
        ++i;
        continue;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
      // An object needs another key after the comma, so {"a":1,} fails here; [1,] fails on the
      // next turn, as ] begins no value.
      if (open.back() == '}' && !scanMemberKey(text, i)) return std::nullopt;
      break;
    }
  }
}

bool isJsonText(std::string_view text) {
  std::size_t pos = 0;
  if (!scanJsonValue(text, pos)) return false;
  skipJsonWhitespace(text, pos);
  return pos == text.size();
}

// `raw` must include both quotes, and each backslash must begin a complete escape, because the
// bytes after it are read without bounds checks.
std::string decodeJsonString(std::string_view raw) {
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  out.reserve(body.size());
  const auto hex4 = [&](std::size_t at) {
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = (value << 4) | static_cast<char32_t>(hexValue(body[at + k]));
    return value;
  };
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t unit = hex4(i);
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          // A high surrogate followed by a low one is one character; any other surrogate
          // stands alone and becomes the replacement character.
          char32_t combined = kReplacementCharacter;
          if (unit <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            const char32_t low = hex4(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              combined = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          unit = combined;
        }
        appendUtf8(out, unit);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\' and '/'
    }
  }
  return out;
}

// Accepts only plain integers: 1.0 and 1e3 give no value although they are whole.
std::optional<std::int64_t> parseJsonInteger(std::string_view raw) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  // A number outside 64 bits, such as 9223372036854775808, sets `ec`; empty input does too, and
  // leftover characters leave `ptr` short of `end`.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace plovane::host
