#pragma once
// Lists what a bundle's seal covers: every regular file and symbolic link below the bundle
// root, with nested bundles as single entries and directories otherwise descended into.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codesign_digest.h"
#include "plovane/common/result.h"

namespace plovane::platform::codesign {

struct BundleEntry {
  enum class Kind {
    file,           // regular file
    symlink,        // symbolic link (never followed)
    nested,         // nested bundle, sealed by its own signature
    signatureFile,  // anything inside Contents/_CodeSignature
    unsupported     // device, socket, pipe
  };
  std::string path;  // relative to the bundle root, "/"-separated
  Kind kind;
};

// A directory that holds nested code: one of the bundle's code folders and a bundle extension.
bool isNestedCodePath(std::string_view parent, std::string_view name);

// What seals a nested bundle in its parent's manifest: the SHA-256 of its signature, that is of
// the code directory's length (64-bit little endian), the code directory and the CMS signature
// (none when ad hoc). Re-signing a nested bundle, even over the same contents, changes it.
// Fails when the bundle is not signed.
Result<Digest> nestedSignatureDigest(const std::filesystem::path& bundle);

// Entries of the bundle at `root`, sorted by path. Plain directories are not listed.
Result<std::vector<BundleEntry>> listBundle(const std::filesystem::path& root);

// The first entry of the bundle at `root` (the root itself included, "." for it) whose mode
// the seal does not cover but which would let others change the code after it verified: a
// setuid or setgid file, or a file or folder that anyone may write. Group-writable entries
// pass: a group-writable umask is common and harmless where the group is the user's own.
// Links are not judged (their own mode means nothing); nothing is followed. Empty when none.
std::optional<std::string> firstUnsafeMode(const std::filesystem::path& root);

// Whether the symbolic link at `root`/`linkPath` resolves, through any further links, to a
// location inside `root` (without leaving it on the way). Absolute targets leave the bundle.
bool symlinkStaysInside(const std::filesystem::path& root, const std::string& linkPath);

}  // namespace plovane::platform::codesign
