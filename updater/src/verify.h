#pragma once
// Acceptance test for application bundles: an intact build of the desktop application,
// signed with a Developer ID Application certificate of the job's team, at the job's version.
// And the updater's own integrity check.

#include <filesystem>
#include <optional>
#include <string>

#include "job.h"
#include "plovane/common/result.h"

namespace plovane::updater {

// The code requirement for `team`, which must already have passed the job check (ten
// characters from A-Z and 0-9): it is inserted verbatim.
std::string codeRequirement(const std::string& team);

// Fails with invalid("Invalid application"), invalid("Application signature rejected") or
// invalid("Application version rejected"); reads only `team` and `version` of the job.
// Beyond what the signature checks, a folder that the seal does not cover (one that holds no
// sealed file, link or nested code, however deep) or nesting deeper than kMaxBundleDepth
// rejects the signature: such folders could be added to a verified bundle unnoticed.
Status verify(const std::filesystem::path& bundle, const Job& job);

// The same at whatever version the bundle declares, as long as it declares one as a string.
Status verifyAnyVersion(const std::filesystem::path& bundle, const std::string& team);

// The first folder of `bundle` (relative, "." for the root) that the seal does not cover,
// or that lies deeper than kMaxBundleDepth; empty when there is none. Walks without a
// descriptor per level.
std::optional<std::string> firstUnsealedFolder(const std::filesystem::path& bundle);

// The version the bundle declares (a string under the version key), read without any check;
// empty when it declares none.
std::optional<std::string> declaredVersion(const std::filesystem::path& bundle);

// The self-integrity check: the file the system is running (not whatever now sits at the
// path it was started from) carries an intact embedded signature that chains to the trust
// anchor; unsigned, ad-hoc or altered copies fail.
bool runningExecutableIntact();

}  // namespace plovane::updater
