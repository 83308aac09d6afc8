#pragma once
// Helpers shared by the host's tests.

#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "scoped_env.h"

namespace plovane::host::testing {

using plovane::testing::ScopedEnv;

// A frame: the 4 little-endian length bytes of `declared` (default: the payload's size), then
// the payload.
inline std::string frame(const std::string& payload, std::optional<std::uint32_t> declared = {}) {
  const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(payload.size()));
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return out + payload;
}

}  // namespace plovane::host::testing
