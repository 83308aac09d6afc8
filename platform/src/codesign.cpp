// Verification of signed bundles and executables. The stored forms are described in
// codesign_format.h.
#include "plovane/platform/codesign.h"

#include <fcntl.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "codesign_cms.h"
#include "codesign_digest.h"
#include "codesign_format.h"
#include "codesign_internal.h"
#include "codesign_requirement.h"
#include "codesign_walk.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/bundle.h"

#ifndef PLOVANE_TRUST_ANCHOR
#define PLOVANE_TRUST_ANCHOR ""
#endif

namespace plovane::platform {

namespace fs = std::filesystem;

namespace codesign {
namespace {

// Nested bundles inside nested bundles: deeper than this is refused rather than recursed into.
constexpr int kMaxNestingDepth = 8;

// What a successful verification hands on: the decoded code directory and the signer's
// certificate, which the requirement clauses are then judged against.
struct VerifiedCode {
  CodeDirectory directory;
  X509Ptr leaf;  // null for an ad-hoc signature
};

Error failure(std::string reason) { return Error::fixed(std::move(reason)); }

// Looks at the path itself, so a link to a directory does not count; an error counts as no
// directory.
bool isRealDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A dangling link counts as present, because the link itself is examined and not its target.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Authenticates a code directory: its CMS signature when there is one, else ad hoc.
Result<VerifiedCode> authenticate(std::string_view directoryBytes,
                                  const std::optional<std::string>& signature, X509_STORE* anchor,
                                  CodeDirectory::Kind expectedKind) {
  VerifiedCode code;
  // The signature is checked over the raw bytes before they are decoded, so a signed directory is
  // parsed only once its bytes are known to be the signer's.
  if (signature) {
    auto leaf = verifySignature(*signature, directoryBytes, anchor);
    if (!leaf) return leaf.error();
    code.leaf = std::move(*leaf);
  }
  auto directory = decodeCodeDirectory(directoryBytes);
  if (!directory) return directory.error();
  // Keeps a directory made for a bundle from being accepted for a single executable, and the other
  // way round.
  if (directory->kind != expectedKind) return failure("code directory is for another kind of code");
  code.directory = std::move(*directory);
  return code;
}

// Declared ahead because checkEntry and verifyBundle call each other for nested bundles.
Result<VerifiedCode> verifyBundle(const fs::path& root, CodeSigningFlags flags, X509_STORE* anchor,
                                  int depth);

// Judges one entry found on disk against its seal; a null `seal` means the manifest does not list
// the path. Entries that need no seal, or can have none, are settled first, so the second switch
// may use `seal` freely.
Status checkEntry(const fs::path& root, const BundleEntry& entry, const Seal* seal,
                  CodeSigningFlags flags, X509_STORE* anchor, int depth, FileHasher& hasher) {
  const bool strict = contains(flags, CodeSigningFlags::strictValidate);
  switch (entry.kind) {
    case BundleEntry::Kind::signatureFile: {
      // The extra 1 skips the slash between the signature folder and the file name.
      std::string_view name = std::string_view(entry.path).substr(kSignatureFolder.size() + 1);
      // These three are accepted without a seal here because verifyBundle has already dealt with
      // them: the manifest by its hash in the code directory, the code directory and signature by
      // authentication.
      bool known = name == kManifestName || name == kCodeDirectoryName || name == kSignatureName;
      if (strict && !known) return failure("file is not sealed: " + entry.path);
      return {};
    }
    case BundleEntry::Kind::unsupported:
      return failure("unsupported file type: " + entry.path);
    default:
      break;
  }
  if (!seal) {
    if (strict) return failure("file is not sealed: " + entry.path);
    return {};
  }
  switch (entry.kind) {
    case BundleEntry::Kind::file: {
      // The kind is compared before the content, so a file standing where a link or nested bundle
      // was sealed fails without being hashed.
      if (seal->kind != Seal::Kind::file) return failure("sealed file was modified: " + entry.path);
      auto hash = hasher.hashFile(root / entry.path);
      if (!hash || *hash != seal->hash) return failure("sealed file was modified: " + entry.path);
      return {};
    }
    case BundleEntry::Kind::symlink: {
      std::error_code ec;
      // A link is sealed by the text of its target, not by what the target holds; the link is
      // never followed for the comparison.
      fs::path target = fs::read_symlink(root / entry.path, ec);
      if (ec || seal->kind != Seal::Kind::symlink || target.string() != seal->target) {
        return failure("sealed file was modified: " + entry.path);
      }
      if (strict && !symlinkStaysInside(root, entry.path)) {
        return failure("symbolic link leaves the bundle: " + entry.path);
      }
      return {};
    }
    case BundleEntry::Kind::nested: {
      if (seal->kind != Seal::Kind::nested) return failure("nested code was modified: " + entry.path);
      fs::path nested = root / entry.path;
      // This ties the nested bundle's signature to the outer seal. Its files are verified only
      // when checkNestedCode is set, by the recursion below.
      auto digest = nestedSignatureDigest(nested);
      if (!digest || *digest != seal->hash) return failure("nested code was modified: " + entry.path);
      if (contains(flags, CodeSigningFlags::checkNestedCode)) {
        // The outermost bundle has depth 0, so nested bundles are verified at depths 1 to 8; one
        // found inside a bundle at depth 8 is refused.
        if (depth >= kMaxNestingDepth) return failure("nested code is too deep: " + entry.path);
        auto verified = verifyBundle(nested, flags, anchor, depth + 1);
        if (!verified) {
          // Each level adds its own path in front of the inner reason, so the message traces the
          // way down to the bundle that failed.
          return failure("nested code is invalid: " + entry.path + ": " + verified.error().message);
        }
      }
      return {};
    }
    default:
      return failure("unsupported file type: " + entry.path);
  }
}

// Verification runs as a chain: the code directory is authenticated, its hashes then vouch for the
// manifest and Info.plist, and the manifest vouches for the files. Each link must hold before the
// next is used, so the order of the steps matters.
Result<VerifiedCode> verifyBundle(const fs::path& root, CodeSigningFlags flags, X509_STORE* anchor,
                                  int depth) {
  const fs::path folder = root / kSignatureFolder;
  // A link in place of either folder is treated as unsigned, so a signature kept elsewhere is not
  // taken for this bundle's own.
  if (!isRealDirectory(root / "Contents") || !isRealDirectory(folder)) {
    return failure("code object is not signed at all");
  }
  auto directoryBytes = readWholeFile((folder / kCodeDirectoryName).string(), kMaxCodeDirectorySize,
                                      FollowLinks::no);
  if (!directoryBytes) return failure("code object is not signed at all");
  std::optional<std::string> signature;
  // Only a missing signature file means ad hoc. One that is there but cannot be read is an error;
  // otherwise damage to it would quietly turn signed code into ad-hoc code.
  if (pathExists(folder / kSignatureName)) {
    auto bytes = readWholeFile((folder / kSignatureName).string(), kMaxSignatureSize,
                               FollowLinks::no);
    if (!bytes) return failure("signature is malformed");
    signature = std::move(*bytes);
  }
  auto code = authenticate(*directoryBytes, signature, anchor, CodeDirectory::Kind::bundle);
  if (!code) return code.error();
  const CodeDirectory& directory = code->directory;

  auto manifestBytes = readWholeFile((folder / kManifestName).string(), kMaxManifestSize,
                                     FollowLinks::no);
  // The hash is compared before decoding, so the decoder only gets the bytes that the code
  // directory names.
  if (!manifestBytes || sha256(*manifestBytes) != directory.resourcesHash) {
    return failure("resource manifest was modified");
  }
  auto manifest = decodeManifest(*manifestBytes);
  if (!manifest) return manifest.error();
  // clear() alone keeps the capacity; shrink_to_fit() asks for it back, so the raw text is not
  // held through the walk and the nested verifications.
  manifestBytes->clear();
  manifestBytes->shrink_to_fit();

  // Info.plist and the main executable are bound by the code directory itself, and must agree
  // with the manifest (which the walk below checks against the files).
  auto infoBytes = readWholeFile((root / kInfoPlistPath).string(), kMaxManifestSize,
                                 FollowLinks::no);
  if (!infoBytes || sha256(*infoBytes) != directory.infoPlistHash) {
    return failure("Info.plist was modified");
  }
  auto info = parseInfoPlist(*infoBytes);
  // Built in the same form as the manifest's paths: a CFBundleExecutable of "Tool" becomes
  // "Contents/MacOS/Tool". It stays empty when Info.plist does not parse or holds no non-empty
  // text under that key.
  std::optional<std::string> executable;
  if (info) {
    auto it = info->find("CFBundleExecutable");
    auto* name = it != info->end() ? std::get_if<std::string>(&it->second) : nullptr;
    if (name && !name->empty()) executable = "Contents/MacOS/" + *name;
  }
  if (executable != directory.mainExecutable) return failure("main executable was modified");
  auto sealedInfo = manifest->find(kInfoPlistPath);
  if (sealedInfo == manifest->end() || sealedInfo->second.kind != Seal::Kind::file ||
      sealedInfo->second.hash != directory.infoPlistHash) {
    return failure("Info.plist was modified");
  }
  // The executable's file is not hashed here. The manifest's hash is shown to equal the code
  // directory's, and the walk then compares the file with it.
  if (executable) {
    auto sealedExecutable = manifest->find(*executable);
    if (sealedExecutable == manifest->end() || sealedExecutable->second.kind != Seal::Kind::file ||
        sealedExecutable->second.hash != directory.mainExecutableHash) {
      return failure("main executable was modified");
    }
  }

  // Modes are not sealed, so they are judged on the spot: strict validation refuses a bundle
  // that anyone could alter after it passed, or that would run with another user's rights.
  if (contains(flags, CodeSigningFlags::strictValidate)) {
    if (auto unsafe = firstUnsafeMode(root)) return failure("file mode is unsafe: " + *unsafe);
  }

  auto entries = listBundle(root);
  if (!entries) return entries.error();
  FileHasher hasher;
  // Holds views of the manifest's own keys, so the manifest must stay unchanged until the check
  // for missing files is done.
  std::set<std::string_view> seen;
  for (const auto& entry : *entries) {
    auto sealed = manifest->find(entry.path);
    const Seal* seal = sealed != manifest->end() ? &sealed->second : nullptr;
    if (Status status = checkEntry(root, entry, seal, flags, anchor, depth, hasher); !status) {
      return status.error();
    }
    if (seal) seen.insert(sealed->first);
  }
  // The walk sees only what is on disk, so it finds changed and added entries; this pass finds
  // sealed ones that are gone.
  for (const auto& [path, seal] : *manifest) {
    if (!seen.count(path)) return failure("sealed file is missing: " + path);
  }
  return code;
}

// The file is laid out as code, optional CMS signature, code directory, then a trailer at the very
// end that gives the lengths. With a code limit of 1000, a signature of 200 and a directory of 300
// bytes, the signature starts at 1000 and the directory at 1200. Everything is read through one
// descriptor, so a rename at the path cannot mix two files.
Result<VerifiedCode> verifyExecutable(const fs::path& path, X509_STORE* anchor) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check then refuses anything but a
  // regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failure("code object cannot be read");
  }
  auto fileSize = static_cast<std::uint64_t>(info.st_size);
  // Gives exactly `length` bytes or nothing. Short reads continue where they stopped, an
  // interrupted call is repeated, and reaching the end of the file early counts as failure. pread
  // leaves the descriptor's offset alone.
  auto readAt = [&](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd.get(), bytes.data() + done, length - done,
                          static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  };

  std::optional<Trailer> trailer;
  // The sizes are unsigned, so a file shorter than a trailer would make the subtraction wrap round
  // to a huge offset.
  if (fileSize >= Trailer::kSize) {
    if (auto bytes = readAt(fileSize - Trailer::kSize, Trailer::kSize)) {
      trailer = decodeTrailer(*bytes, fileSize);
    }
  }
  if (!trailer) return failure("code object is not signed at all");
  std::optional<std::string> signature;
  // A length of zero means an ad-hoc signature: `signature` stays empty and authenticate skips the
  // CMS check.
  if (trailer->signatureLength > 0) {
    signature = readAt(trailer->codeLimit, static_cast<std::size_t>(trailer->signatureLength));
    if (!signature) return failure("signature is malformed");
  }
  auto directoryBytes = readAt(trailer->codeLimit + trailer->signatureLength,
                               static_cast<std::size_t>(trailer->codeDirectoryLength));
  if (!directoryBytes) return failure("code directory is malformed");
  auto code = authenticate(*directoryBytes, signature, anchor, CodeDirectory::Kind::executable);
  if (!code) return code.error();
  // The trailer was read before anything was authenticated, so its code limit has to match the one
  // inside the code directory before it decides how much is hashed.
  if (code->directory.codeLimit != trailer->codeLimit) return failure("executable was modified");

  FileHasher hasher;
  // Only the bytes before the code limit are hashed; the signature, directory and trailer lie
  // behind it and could not contain their own hash.
  auto hash = hasher.hashDescriptor(fd.get(), trailer->codeLimit);
  if (!hash || *hash != code->directory.codeHash) return failure("executable was modified");
  return code;
}

std::optional<std::string> leafSubjectOU(X509* leaf) {
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Starting at -1 searches from the beginning, so the first organizational unit is taken when the
  // subject has several.
  int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* raw = nullptr;
  // The conversion allocates a buffer that the caller must free, and returns a negative length on
  // failure. Subject, entry and `value` still belong to the certificate and are not freed.
  int length = ASN1_STRING_to_UTF8(&raw, value);
  auto release = [](unsigned char* bytes) { OPENSSL_free(bytes); };
  std::unique_ptr<unsigned char, decltype(release)> utf8(raw, release);
  if (length < 0 || !utf8) return std::nullopt;
  return std::string(reinterpret_cast<char*>(utf8.get()), static_cast<std::size_t>(length));
}

bool leafHasExtension(X509* leaf, const std::string& oid) {
  // The 1 accepts only dotted numeric identifiers, not OpenSSL's names. Text that does not convert
  // gives a null object, and the extension counts as absent.
  Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
  return object && X509_get_ext_by_OBJ(leaf, object.get(), -1) >= 0;
}

// All clauses must hold, and the first unmet one ends the check; a requirement without clauses is
// satisfied. An ad-hoc signature has no leaf, so it can meet identifier clauses only.
Status satisfies(const VerifiedCode& code, const Requirement& requirement) {
  const Error unsatisfied = failure("code does not satisfy the requirement");
  for (const auto& clause : requirement.compiled().clauses) {
    X509* leaf = code.leaf.get();
    bool met = false;
    switch (clause.kind) {
      case RequirementClause::Kind::identifier:
        met = code.directory.identifier == clause.value;
        break;
      case RequirementClause::Kind::anchorAppleGeneric:
        met = leaf != nullptr;  // the chain to the anchor was verified with the signature
        break;
      case RequirementClause::Kind::leafSubjectOU:
        // A subject without an organizational unit gives an empty optional, which equals no text,
        // so the clause fails.
        met = leaf && leafSubjectOU(leaf) == clause.value;
        break;
      case RequirementClause::Kind::leafFieldExists:
        met = leaf && leafHasExtension(leaf, clause.value);
        break;
    }
    if (!met) return unsatisfied;
  }
  return {};
}

}  // namespace

// The requirement is judged only after the code itself has verified, since its clauses rely on the
// authenticated directory and leaf. The anchor is loaded first even for ad-hoc code, so failing to
// load it fails the check. The flags apply to bundles alone.
Status checkValidityWithAnchor(const StaticCode& code, CodeSigningFlags flags,
                               const Requirement* requirement, const std::string& anchorPath) {
  auto anchor = loadTrustAnchor(anchorPath);
  if (!anchor) return anchor.error();
  auto verified = code.kind() == StaticCode::Kind::bundle
                      ? verifyBundle(code.path(), flags, anchor->get(), 0)
                      : verifyExecutable(code.path(), anchor->get());
  if (!verified) return verified.error();
  if (requirement) return satisfies(*verified, *requirement);
  return {};
}

}  // namespace codesign

Result<StaticCode> staticCodeCreateWithPath(const fs::path& path, CodeSigningFlags flags) {
  std::error_code ec;
  // Follows links, so a link to a bundle or executable is classified by its target, while the
  // StaticCode is given the path as passed in. Nothing is read or verified until the validity
  // check.
  fs::file_status status = fs::status(path, ec);
  if (path.empty() || ec) return Error::fixed("code object does not exist");
  if (fs::is_directory(status)) return StaticCode(path, StaticCode::Kind::bundle);
  if (fs::is_regular_file(status)) return StaticCode(path, StaticCode::Kind::executable);
  return Error::fixed("code object is neither a bundle nor an executable");
}

Status staticCodeCheckValidity(const StaticCode& code, CodeSigningFlags flags,
                               const Requirement* requirement) {
  // Binds the check to the anchor path set at build time; checkValidityWithAnchor takes the path
  // as a parameter, so another anchor can be used there.
  return codesign::checkValidityWithAnchor(code, flags, requirement, trustAnchorPath());
}

std::string trustAnchorPath() { return PLOVANE_TRUST_ANCHOR; }

}  // namespace plovane::platform
