#pragma once
// Code signing (in place of the Security framework's static code services).
//
// A signed bundle carries Contents/_CodeSignature/ with a manifest sealing every other file
// of the bundle and a CMS signature over a code directory that binds the signing
// identifier and the digests of the main executable, Info.plist and the manifest.
// A single executable carries its signature embedded at its end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "plovane/common/result.h"

namespace plovane::platform {

// Options of the code-signing calls (the framework's SecCSFlags): a set of named flags,
// combined with `|`. The values are the framework's own.
enum class CodeSigningFlags : std::uint32_t {
  none = 0,
  checkAllArchitectures = 1u << 0,  // every architecture of a universal binary
  checkNestedCode = 1u << 3,        // nested bundles are validated too, not only their seals
  strictValidate = 1u << 4,         // unsealed files, escaping links and unsafe modes fail
};

constexpr CodeSigningFlags operator|(CodeSigningFlags a, CodeSigningFlags b) {
  return static_cast<CodeSigningFlags>(static_cast<std::uint32_t>(a) |
                                       static_cast<std::uint32_t>(b));
}

// Whether `set` holds `flag`.
constexpr bool contains(CodeSigningFlags set, CodeSigningFlags flag) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flag)) ==
         static_cast<std::uint32_t>(flag);
}

// The whole strict check: every architecture, nested code, strict rules.
inline constexpr CodeSigningFlags kStrictValidity = CodeSigningFlags::checkAllArchitectures |
                                                    CodeSigningFlags::checkNestedCode |
                                                    CodeSigningFlags::strictValidate;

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

// A compiled code requirement (the framework's SecRequirementRef), made by
// requirementCreateWithString. What it holds is the stand-in's own business.
class Requirement {
 public:
  struct Compiled;
  explicit Requirement(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  const Compiled& compiled() const { return *compiled_; }

 private:
  std::shared_ptr<const Compiled> compiled_;
};

// Fails when the path does not exist or is neither a directory nor a regular file.
Result<StaticCode> staticCodeCreateWithPath(const std::filesystem::path& path, CodeSigningFlags flags);

// Compiles requirement text of the subset: identifier "..." | anchor apple generic |
// certificate leaf[subject.OU] = "..." | certificate leaf[field.<OID>] exists, joined by and.
Result<Requirement> requirementCreateWithString(std::string_view text, CodeSigningFlags flags);

// Checks that the signature is intact, chains to the trust anchor, seals every file, and
// (when given) satisfies `requirement`. An error carries a one-line reason.
Status staticCodeCheckValidity(const StaticCode& code, CodeSigningFlags flags,
                               const Requirement* requirement);

}  // namespace plovane::platform
