#pragma once
// Helpers shared by the host's tests.

#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plovane::host::testing {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A frame: the 4 little-endian length bytes of `declared` (default: the payload's size), then
// the payload.
inline std::string frame(const std::string& payload, std::optional<std::uint32_t> declared = {}) {
  const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(payload.size()));
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return out + payload;
}

}  // namespace plovane::host::testing
