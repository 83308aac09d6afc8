#pragma once
// The stored forms of a signature.
//
// Bundle: Contents/_CodeSignature/ holds three files:
//   CodeResources  the resource manifest, an XML plist {Version: 1, Files: {path: seal}} where a
//                  path is relative to the bundle root with "/" separators and a seal is one of
//                  {Hash: <SHA-256 of a regular file>}, {Symlink: <link target>} or
//                  {NestedCode: <signature digest of a nested bundle, see codesign_walk.h>};
//   CodeDirectory  an XML plist {Version: 1, Kind: "bundle", Identifier, HashType: "sha256",
//                  InfoPlistHash, ResourcesHash, [MainExecutable, MainExecutableHash]};
//   CodeSignature  CMS SignedData (DER) over the CodeDirectory bytes, detached, carrying the
//                  signer's certificate and chain; absent for an ad-hoc signature.
// Executable: [original bytes][CMS DER][code directory][trailer], where the code directory is
// {Version: 1, Kind: "executable", Identifier, HashType: "sha256", CodeLimit, CodeHash} and the
// trailer is 32 bytes: code limit, CMS length and code directory length (each 64-bit little
// endian) and the magic "PLVNSIG1". The CMS length is 0 for an ad-hoc signature.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codesign_digest.h"
#include "plovane/common/result.h"

namespace plovane::platform::codesign {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestName = "CodeResources";
inline constexpr std::string_view kCodeDirectoryName = "CodeDirectory";
inline constexpr std::string_view kSignatureName = "CodeSignature";
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";

// Caps on what is read into memory before it is authenticated.
inline constexpr std::size_t kMaxCodeDirectorySize = 64 * 1024;
inline constexpr std::size_t kMaxSignatureSize = 256 * 1024;
inline constexpr std::size_t kMaxManifestSize = 16 * 1024 * 1024;

struct CodeDirectory {
  enum class Kind { bundle, executable };
  Kind kind = Kind::bundle;
  std::string identifier;
  // Bundle.
  Digest infoPlistHash{};
  Digest resourcesHash{};
  std::optional<std::string> mainExecutable;  // relative path, e.g. Contents/MacOS/Plovane
  Digest mainExecutableHash{};
  // Executable.
  std::uint64_t codeLimit = 0;
  Digest codeHash{};
};

std::string encodeCodeDirectory(const CodeDirectory& directory);
Result<CodeDirectory> decodeCodeDirectory(std::string_view bytes);

struct Seal {
  enum class Kind { file, symlink, nested };
  Kind kind = Kind::file;
  Digest hash{};       // file contents, or a nested bundle's signature digest
  std::string target;  // symbolic link target
  bool operator==(const Seal&) const = default;
};
using Manifest = std::map<std::string, Seal, std::less<>>;

std::string encodeManifest(const Manifest& manifest);
Result<Manifest> decodeManifest(std::string_view bytes);

struct Trailer {
  static constexpr std::size_t kSize = 32;
  static constexpr std::string_view kMagic = "PLVNSIG1";
  std::uint64_t codeLimit = 0;
  std::uint64_t signatureLength = 0;
  std::uint64_t codeDirectoryLength = 0;
};

std::string encodeTrailer(const Trailer& trailer);
// Nothing when `bytes` is not a trailer, or its lengths do not add up to `fileSize` or exceed
// the caps above.
std::optional<Trailer> decodeTrailer(std::string_view bytes, std::uint64_t fileSize);

// A name that the manifest can hold: valid UTF-8 without control characters.
bool isSealableName(std::string_view name);

}  // namespace plovane::platform::codesign
