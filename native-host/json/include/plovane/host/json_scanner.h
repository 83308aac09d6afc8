#pragma once
// A small JSON scanner of our own: no packaged library both keeps invalid UTF-8 inside strings,
// accepts lone surrogate escapes and reports the raw extent of every value, which the host's
// byte-exact pass-through of `body` needs.
//
// It scans iteratively with an explicit stack capped at kMaxJsonDepth levels, so deep input
// cannot exhaust the call stack, and it allocates nothing but that stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/host/json_loops.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

enum class JsonKind { null, boolean, number, string, array, object };

// One complete JSON value and its raw text, exactly as it stands in the input.
struct JsonToken {
  JsonKind kind;
  std::string_view raw;
};

// Deeper nesting than this is treated as invalid input.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Moves `pos` past JSON white space (space, tab, line feed, carriage return).
void skipJsonWhitespace(std::string_view text, std::size_t& pos);

// Scans the one value that starts at `pos` after optional white space, checking it fully.
// On success moves `pos` just past it; nothing when the text there is not one valid value.
std::optional<JsonToken> scanJsonValue(std::string_view text, std::size_t& pos);

// True when `text` is exactly one JSON value with optional white space around it.
bool isJsonText(std::string_view text);

// The contents of a string token (`raw` with its quotes): escapes resolved, a lone surrogate
// escape becomes U+FFFD, every other byte (invalid UTF-8 included) is kept as it is.
std::string decodeJsonString(std::string_view raw);

// A number token as a signed 64-bit integer: no fraction, no exponent, within range.
std::optional<std::int64_t> parseJsonInteger(std::string_view raw);

}  // namespace plovane::host
