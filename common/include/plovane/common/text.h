#pragma once
// Small text rules shared by the programs.

#include <string_view>

namespace plovane {

// `text` without the ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
constexpr std::string_view trimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

}  // namespace plovane
