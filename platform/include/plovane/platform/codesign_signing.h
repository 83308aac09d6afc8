#pragma once
// Signing code for the stand-in's verification, for the developer tool and the tests; the
// companion programs never sign. macOS: the codesign tool.

#include <filesystem>
#include <optional>
#include <string>

#include "plovane/common/result.h"

namespace plovane::platform {

struct SigningIdentity {
  std::string certificatePemPath;  // leaf
  std::string privateKeyPemPath;
  std::string chainPemPath;  // intermediates (may be empty)
};

// Signs the bundle or executable at `path` as `identifier`: with `identity`, or ad hoc
// (no certificate) when it is empty. Re-signing replaces an earlier signature.
Status signCode(const std::filesystem::path& path, const std::string& identifier,
                const std::optional<SigningIdentity>& identity);

}  // namespace plovane::platform
