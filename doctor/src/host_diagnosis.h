#pragma once
// Why the host could not use the desktop application's answer, in the host's own terms: its data
// directory rule, its descriptor reader and its framed exchange, run in this process's
// environment (which a host started by this process inherits).

#include <string>

namespace plovane::doctor {

// The cause behind the host's 503: no data directory, no descriptor at PATH, a descriptor that
// cannot be read or used and why, the port closed, or no answer within 4 s.
std::string explainHostUnavailable();

// True for the statuses with which the desktop application refuses a token.
inline bool isTokenRefusal(int status) { return status == 401 || status == 403; }

// What a refused token means.
inline constexpr const char* kTokenRefusedExplanation =
    "the desktop application refused the token: ipc.json is stale or another program owns the port";

}  // namespace plovane::doctor
