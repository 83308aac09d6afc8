#pragma once
// Every check plovane-doctor reports, by subcommand, in report order: the list that
// docs/support.md is held to by a test.

#include <string_view>

namespace plovane::doctor {

inline constexpr std::string_view kDesktopCheckIds[] = {
    "descriptor-found",     "descriptor-valid",        "descriptor-private",   "desktop-process",
    "framed-answers",       "framed-token-refused",    "framed-loopback-only", "framed-survives-garbage",
    "http-answers",         "http-secret-refused",     "http-loopback-only",   "host-app",
    "bridge-app",
};

inline constexpr std::string_view kUpdateCheckIds[] = {
    "job-file",        "update-outcome", "job-rules",   "job-locations", "staged-bundle", "update-lock",
    "handshake-files", "health-file", "leftovers",     "installed-app",
};

}  // namespace plovane::doctor
