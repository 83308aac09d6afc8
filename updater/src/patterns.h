#pragma once
// The job check's text rules, written as scans: linear time and constant stack whatever the
// length of the value (a backtracking matcher recurses once per character).

#include <string_view>

namespace plovane::updater {

// Exactly ten characters from A-Z and 0-9.
bool isTeamIdentifier(std::string_view text);
// Exactly 48 characters from 0-9 and a-f.
bool isNonce(std::string_view text);
// Three non-empty runs of the digits 0-9 separated by single dots, and nothing else.
bool isVersion(std::string_view text);

}  // namespace plovane::updater
