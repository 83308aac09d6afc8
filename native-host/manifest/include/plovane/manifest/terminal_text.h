#pragma once
// Outside text (paths, names, what a manifest says) made safe to show: on a terminal it must
// not move the cursor, hide or forge lines; in JSON it must be valid UTF-8.

#include <string>
#include <string_view>

namespace plovane::manifest {

// Control characters (C0, DEL, C1), the characters that reorder or separate lines (bidi
// controls, U+2028, U+2029) and bytes that are not UTF-8 as \xNN or \u{NNNN}; a backslash as
// \\, so that an escape in the text cannot pass for one made here. Everything else as it is.
std::string terminalSafe(std::string_view text);

// Each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace plovane::manifest
