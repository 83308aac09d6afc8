#pragma once
// Code signing (in place of the Security framework's static code services).
//
// A signed bundle carries Contents/_CodeSignature/ with a manifest sealing every other file
// of the bundle and a CMS signature over a code directory that binds the signing
// identifier and the digests of the main executable, Info.plist and the manifest.
// A single executable carries its signature embedded at its end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plovane/common/result.h"

namespace plovane::platform {

using SecCSFlags = std::uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1;
inline constexpr SecCSFlags kSecCSCheckNestedCode = 8;
inline constexpr SecCSFlags kSecCSStrictValidate = 16;

// Code on disk: an application (or nested) bundle directory or a single executable file.
class StaticCode {
 public:
  enum class Kind { bundle, executable };
  StaticCode(std::filesystem::path path, Kind kind) : path_(std::move(path)), kind_(kind) {}
  const std::filesystem::path& path() const { return path_; }
  Kind kind() const { return kind_; }

 private:
  std::filesystem::path path_;
  Kind kind_;
};

// One clause of a compiled requirement; a requirement holds all of them joined by "and".
struct RequirementClause {
  enum class Kind { identifier, anchorAppleGeneric, leafSubjectOU, leafFieldExists };
  Kind kind;
  std::string value;  // identifier, OU text, or dotted OID
  bool operator==(const RequirementClause&) const = default;
};

struct Requirement {
  std::vector<RequirementClause> clauses;
};

// Fails when the path does not exist or is neither a directory nor a regular file.
Result<StaticCode> staticCodeCreateWithPath(const std::filesystem::path& path, SecCSFlags flags);

// Compiles requirement text of the subset: identifier "..." | anchor apple generic |
// certificate leaf[subject.OU] = "..." | certificate leaf[field.<OID>] exists, joined by and.
Result<Requirement> requirementCreateWithString(std::string_view text, SecCSFlags flags);

// Checks that the signature is intact, chains to the trust anchor, seals every file, and
// (when given) satisfies `requirement`. An error carries a one-line reason.
Status staticCodeCheckValidity(const StaticCode& code, SecCSFlags flags,
                               const Requirement* requirement);

// The trust anchor: a PEM root certificate read at verification time from this path.
std::string trustAnchorPath();

// Signing, for the developer tool and the tests.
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
