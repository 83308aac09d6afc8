/*
 * Carries the bridge's two failures inside common errors and back: bridgeFailure stamps a code
 * with the category's one instance, and bridgeErrorOf recognises it by that same instance.
 */
#include "bridge_error.h"

#include <string>

namespace plovane::safari {

namespace {

class SafariBridgeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "safari bridge"; }
  // Short enough to be held without memory of their own.
  std::string message(int value) const override {
    switch (static_cast<SafariBridgeError>(value)) {
      case SafariBridgeError::invalidRequest:
        return "invalid request";
      case SafariBridgeError::unavailable:
        return "unavailable";
    }
    // Reached by a value that is no enumerator, such as 0.
    return "unknown safari bridge error";
  }
};

}  // namespace

const std::error_category& safariBridgeCategory() noexcept {
  // Categories compare by address, so one shared object must serve each code; a second instance
  // would make bridgeErrorOf miss the bridge's own errors.
  static const SafariBridgeCategory category;
  return category;
}

Error bridgeFailure(SafariBridgeError failure) {
  std::error_code code(static_cast<int>(failure), safariBridgeCategory());
  ErrorKind kind = failure == SafariBridgeError::invalidRequest ? ErrorKind::invalid : ErrorKind::failed;
  return Error{code.message(), code, kind};
}

std::optional<SafariBridgeError> bridgeErrorOf(const Error& error) {
  if (error.code.category() != safariBridgeCategory()) return std::nullopt;
  return static_cast<SafariBridgeError>(error.code.value());
}

}  // namespace plovane::safari
