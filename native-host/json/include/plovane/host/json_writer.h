#pragma once
// Writing JSON the way the host's peers expect it, byte for byte.

#include <string>
#include <string_view>

#include "plovane/host/json_loops.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

// Appends `text` as a JSON string (with its quotes). Escapes: \" and \\; \b \t \n \f \r; every
// other byte below 0x20 as \u00xx (lower-case hex); <, > and & as \u003c, \u003e, \u0026;
// U+2028 and U+2029 as \u2028 and \u2029; each byte that does not begin a valid UTF-8 sequence
// as \ufffd. Everything else, the solidus and other non-ASCII characters included, is copied.
void appendJsonString(std::string& out, std::string_view text);

// Appends `raw`, which must be one valid JSON value, with the white space between its tokens
// removed and, inside its strings, <, >, &, U+2028 and U+2029 written as \u escapes. Nothing
// else changes: this is a pass over the bytes, not a re-serialisation, so numbers, escapes and
// invalid UTF-8 stay exactly as the sender wrote them.
void appendCompactJson(std::string& out, std::string_view raw);

}  // namespace plovane::host
