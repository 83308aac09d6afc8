#pragma once
// Acceptance test for application bundles: an intact build of the desktop application,
// signed with a Developer ID Application certificate of the job's team, at the job's version.
// And the updater's own integrity check.

#include <filesystem>
#include <string>

#include "job.h"
#include "plovane/common/result.h"

namespace plovane::updater {

// The code requirement for `team`, which must already have passed the job check (ten
// characters from A-Z and 0-9): it is inserted verbatim.
std::string codeRequirement(const std::string& team);

// Fails with invalid("Invalid application"), invalid("Application signature rejected") or
// invalid("Application version rejected"); reads only `team` and `version` of the job.
Status verify(const std::filesystem::path& bundle, const Job& job);

// The self-integrity check: the file the system is running (not whatever now sits at the
// path it was started from) carries an intact embedded signature that chains to the trust
// anchor; unsigned, ad-hoc or altered copies fail.
bool runningExecutableIntact();

}  // namespace plovane::updater
