#pragma once
// Why the host could not use the desktop application's answer, in the host's own terms: its data
// directory rule, its descriptor reader and its framed exchange, run in this process's
// environment (which a host started by this process inherits).

#include <string>

namespace plovane::host::diagnosis {

// The cause behind the host's 503: no data directory, no descriptor at PATH, a descriptor that
// cannot be read or used and why, the port closed, another program on it, or no answer in time.
std::string explainHostUnavailable();

// True for the statuses with which the desktop application refuses a token.
inline bool isTokenRefusal(int status) { return status == 401 || status == 403; }

// What a refused token means.
inline constexpr const char* kTokenRefusedExplanation =
    "the desktop application refused the token: ipc.json is stale or another program owns the port";

// What a port that gives no answer at all means, and what to do.
inline constexpr const char* kSilentPortAdvice =
    "the application is hung, or another program that does not speak Plovane's protocol holds the port: "
    "quit that program, or restart Plovane so that it writes a new ipc.json";

}  // namespace plovane::host::diagnosis
