/*
 * Returns the identifier from the first argument made of the origin prefix and exactly 32 letters
 * from a to p, passing over malformed ones, or an empty string when none fits.
 */
#include "plovane/host/extension_id.h"

#include <algorithm>

namespace plovane::host {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::size_t kIdentifierLength = 32;

bool isIdentifierLetter(char c) { return c >= 'a' && c <= 'p'; }

}  // namespace

std::string callerExtensionID(std::span<const std::string_view> arguments) {
  for (std::string_view argument : arguments) {
    if (!argument.starts_with(kOriginPrefix)) continue;
    std::string_view rest = argument.substr(kOriginPrefix.size());
    // One closing slash is tolerated: 33 characters become 32.
    if (rest.size() == kIdentifierLength + 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() != kIdentifierLength) continue;
    if (!std::all_of(rest.begin(), rest.end(), isIdentifierLetter)) continue;
    return std::string(rest);
  }
  return {};
}

}  // namespace plovane::host
