#pragma once
// The Safari stand-in's control surface: it answers every request on a thread of its own, one
// request at a time in the order they were made, from the JSON state file named by this
// environment variable, read afresh for each request (format: safari-settings/README.md).
// Without a state file, or without an entry for the identifier, it answers with an error and
// no state. Product code never reads it; tests and demos set it.

namespace plovane::platform {

inline constexpr const char* kSafariStandInVariable = "PLOVANE_SAFARI_STANDIN";

}  // namespace plovane::platform
