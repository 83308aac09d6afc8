/*
 * Checks the text of job fields in single passes over ASCII ranges, independent of the locale; an
 * empty string fails all three checks.
 */
#include "patterns.h"

#include <algorithm>

namespace plovane::updater {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperOrDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z'); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

constexpr std::size_t kTeamLength = 10;
constexpr std::size_t kNonceLength = 48;
constexpr int kVersionParts = 3;

}  // namespace

bool isTeamIdentifier(std::string_view text) {
  return text.size() == kTeamLength && std::all_of(text.begin(), text.end(), isUpperOrDigit);
}

bool isNonce(std::string_view text) {
  return text.size() == kNonceLength && std::all_of(text.begin(), text.end(), isLowerHex);
}

bool isVersion(std::string_view text) {
  int parts = 1;
  std::size_t digitsInPart = 0;
  for (char c : text) {
    if (isDigit(c)) {
      ++digitsInPart;
    } else if (c == '.' && digitsInPart > 0 && parts < kVersionParts) {
      ++parts;
      digitsInPart = 0;
    } else {
      return false;
    }
  }
  return parts == kVersionParts && digitsInPart > 0;
}

}  // namespace plovane::updater
