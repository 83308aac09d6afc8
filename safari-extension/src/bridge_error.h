#pragma once
// The bridge's own failures, as common errors: each is an error code of the bridge's own
// category, so that callers tell them apart from the platform's by code, never by text.

#include <optional>
#include <system_error>

#include "plovane/common/result.h"

namespace plovane::safari {

// The extension only ever sees the two fixed replies that the handler makes of these.
enum class SafariBridgeError {
  invalidRequest = 1,  // the message breaks the route policy (kind: invalid)
  unavailable,         // the desktop application cannot be reached or answers unusably (kind: failed)
};

const std::error_category& safariBridgeCategory() noexcept;

// The failure as an error: the bridge's code, its kind, and a fixed message.
Error bridgeFailure(SafariBridgeError failure);

// The bridge's own case, when `error` is one; nothing for the platform's errors.
std::optional<SafariBridgeError> bridgeErrorOf(const Error& error);

}  // namespace plovane::safari
