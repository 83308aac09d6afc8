// Signing of bundles and executables, for the developer tool and the tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "codesign_cms.h"
#include "codesign_digest.h"
#include "codesign_format.h"
#include "codesign_walk.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/codesign_signing.h"

namespace plovane::platform {

namespace fs = std::filesystem;

namespace codesign {
namespace {

constexpr std::size_t kMaxIdentifierLength = 255;
constexpr mode_t kSignatureFileMode = 0644;

Error failure(std::string reason) { return Error::fixed(std::move(reason)); }

// The code directory bytes and, unless ad hoc, the CMS signature over them.
struct SignedDirectory {
  // These exact bytes are what gets signed, so they are written out as they are and not encoded a
  // second time.
  std::string directory;
  std::optional<std::string> signature;
};

Result<SignedDirectory> signDirectory(const CodeDirectory& directory,
                                      const std::optional<SigningIdentity>& identity) {
  SignedDirectory result{encodeCodeDirectory(directory), std::nullopt};
  // Both size limits are the ones nestedSignatureDigest reads with, so a bundle signed here does
  // not exceed what its parent can later read.
  if (result.directory.size() > kMaxCodeDirectorySize) return failure("code directory is too large");
  if (identity) {
    auto signature = makeSignature(result.directory, *identity);
    if (!signature) return signature.error();
    if (signature->size() > kMaxSignatureSize) return failure("signature is too large");
    result.signature = std::move(*signature);
  }
  return result;
}

// Turns one listed entry into its manifest seal: a file by its hash, a link by its target text and
// a nested bundle by the digest of its signature. One failure ends the signing of the whole
// bundle.
Result<Seal> sealEntry(const fs::path& root, const BundleEntry& entry, FileHasher& hasher) {
  Seal seal;
  switch (entry.kind) {
    case BundleEntry::Kind::file: {
      auto hash = hasher.hashFile(root / entry.path);
      if (!hash) return failure("cannot read " + entry.path + ": " + hash.error().message);
      seal.kind = Seal::Kind::file;
      seal.hash = *hash;
      return seal;
    }
    case BundleEntry::Kind::symlink: {
      std::error_code ec;
      fs::path target = fs::read_symlink(root / entry.path, ec);
      if (ec) return failure("cannot read " + entry.path + ": " + ec.message());
      if (!isSealableName(target.string())) return failure("link target cannot be sealed: " + entry.path);
      seal.kind = Seal::Kind::symlink;
      seal.target = target.string();
      return seal;
    }
    case BundleEntry::Kind::nested: {
      // Nested code must be signed before the bundle around it, because its signature has to exist
      // by now. Signing it again later changes the digest and outdates this seal.
      auto digest = nestedSignatureDigest(root / entry.path);
      if (!digest) return failure("nested code is not signed: " + entry.path);
      seal.kind = Seal::Kind::nested;
      seal.hash = *digest;
      return seal;
    }
    default:
      return failure("unsupported file type: " + entry.path);
  }
}

// Gathers and checks everything first and replaces the signature folder at the end, so a failure
// before that point leaves an earlier signature as it was. The hashes form a chain: the manifest
// covers the entries, the code directory holds the manifest's hash, and the CMS signature covers
// the code directory.
Status signBundle(const fs::path& root, const std::string& identifier,
                  const std::optional<SigningIdentity>& identity) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root / "Contents", ec))) {
    return failure("not a bundle: no Contents folder");
  }
  auto infoBytes = readWholeFile((root / kInfoPlistPath).string(), kMaxManifestSize,
                                 FollowLinks::no);
  if (!infoBytes) return failure("cannot read Contents/Info.plist");
  auto info = parseInfoPlist(*infoBytes);
  if (!info) return failure("Contents/Info.plist is not a property list dictionary");

  CodeDirectory directory;
  directory.kind = CodeDirectory::Kind::bundle;
  directory.identifier = identifier;
  directory.infoPlistHash = sha256(*infoBytes);
  auto executable = info->find("CFBundleExecutable");
  // The key is optional: if it is absent, not a string or empty, the bundle is sealed without a
  // main executable.
  if (auto* name = executable != info->end() ? std::get_if<std::string>(&executable->second) : nullptr;
      name && !name->empty()) {
    directory.mainExecutable = "Contents/MacOS/" + *name;
  }

  auto entries = listBundle(root);
  if (!entries) return entries.error();
  Manifest manifest;
  FileHasher hasher;
  for (const auto& entry : *entries) {
    if (entry.kind == BundleEntry::Kind::signatureFile) continue;  // replaced below
    if (!isSealableName(entry.path)) return failure("file name cannot be sealed: " + entry.path);
    auto seal = sealEntry(root, entry, hasher);
    if (!seal) return seal.error();
    manifest.emplace(entry.path, std::move(*seal));
  }
  if (directory.mainExecutable) {
    // Looking the path up in the manifest ties it to an entry that was listed: a missing file, a
    // link or a name with ".." parts finds no file seal. The stored hash is then used again rather
    // than computed anew.
    auto sealed = manifest.find(*directory.mainExecutable);
    if (sealed == manifest.end() || sealed->second.kind != Seal::Kind::file) {
      return failure("main executable is missing: " + *directory.mainExecutable);
    }
    directory.mainExecutableHash = sealed->second.hash;
  }

  std::string manifestBytes = encodeManifest(manifest);
  if (manifestBytes.size() > kMaxManifestSize) return failure("resource manifest is too large");
  // The hash has to be set before signDirectory encodes the directory, or the signature would not
  // cover the manifest.
  directory.resourcesHash = sha256(manifestBytes);
  auto signedDirectory = signDirectory(directory, identity);
  if (!signedDirectory) return signedDirectory.error();

  // Start from an empty signature folder so that nothing stale is left in it.
  const fs::path folder = root / kSignatureFolder;
  fs::remove_all(folder, ec);
  if (ec || !fs::create_directory(folder, ec)) return failure("cannot create " + folder.string());
  for (auto [name, bytes] : {std::pair<std::string_view, const std::string*>{kManifestName, &manifestBytes},
                             {kCodeDirectoryName, &signedDirectory->directory}}) {
    if (Status written = writeFileAtomically((folder / name).string(), *bytes, kSignatureFileMode); !written) {
      return written;
    }
  }
  // Ad hoc signing writes no signature file, which nestedSignatureDigest treats as an empty
  // signature.
  if (signedDirectory->signature) {
    return writeFileAtomically((folder / kSignatureName).string(), *signedDirectory->signature,
                               kSignatureFileMode);
  }
  return {};
}

// A temporary file beside the target, removed unless it was renamed into place.
class SiblingTemporary {
 public:
  // Call create once, write through its descriptor, then commit. The temporary lies in the
  // target's folder so that the rename stays on one file system and can swap the file in one step.
  explicit SiblingTemporary(const fs::path& target) : target_(target) {}
  ~SiblingTemporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SiblingTemporary(const SiblingTemporary&) = delete;
  SiblingTemporary& operator=(const SiblingTemporary&) = delete;

  Result<int> create(mode_t mode) {
    std::mt19937_64 generator{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string candidate = target_.string() + ".sign-" + std::to_string(generator());
      // O_EXCL makes the open fail if the name exists, even as a link, so no other file is written
      // over. Access stays with the owner until fchmod sets the final mode, which the umask does
      // not alter.
      fd_.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd_.valid()) {
        // Stored before fchmod so that the destructor also removes the file when that call fails.
        path_ = candidate;
        if (::fchmod(fd_.get(), mode) != 0) return Error::system(errno);
        return fd_.get();
      }
      if (errno != EEXIST) return Error::system(errno);
    }
    return Error::system(EEXIST);
  }

  Status commit() {
    // The data is flushed before the rename so that the target's name does not come to point at
    // contents that are not yet on disk.
    if (::fsync(fd_.get()) != 0) return Error::system(errno);
    // release gives up ownership first, so the destructor does not close the same descriptor again
    // if close fails.
    if (::close(fd_.release()) != 0) return Error::system(errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Error::system(errno);
    path_.clear();
    return {};
  }

 private:
  fs::path target_;
  std::string path_;
  UniqueFd fd_;
};

Status signExecutable(const fs::path& path, const std::string& identifier,
                      const std::optional<SigningIdentity>& identity) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the regular file check
  // below then refuses it.
  UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!input.valid() || ::fstat(input.get(), &info) != 0) return Error::system(errno);
  if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  auto fileSize = static_cast<std::uint64_t>(info.st_size);

  // Re-signing replaces an earlier signature: only the original bytes are signed again.
  std::uint64_t codeLimit = fileSize;
  if (fileSize >= Trailer::kSize) {
    std::string tail(Trailer::kSize, '\0');
    // A short or failed read, or a tail that does not decode, leaves codeLimit at the full size,
    // and the file counts as unsigned.
    if (::pread(input.get(), tail.data(), tail.size(), static_cast<off_t>(fileSize - Trailer::kSize)) ==
        static_cast<ssize_t>(tail.size())) {
      if (auto trailer = decodeTrailer(tail, fileSize)) codeLimit = trailer->codeLimit;
    }
  }

  FileHasher hasher;
  auto hash = hasher.hashDescriptor(input.get(), codeLimit);
  if (!hash) return hash.error();
  CodeDirectory directory;
  directory.kind = CodeDirectory::Kind::executable;
  directory.identifier = identifier;
  directory.codeLimit = codeLimit;
  directory.codeHash = *hash;
  auto signedDirectory = signDirectory(directory, identity);
  if (!signedDirectory) return signedDirectory.error();

  SiblingTemporary temporary(path);
  auto output = temporary.create(info.st_mode & 07777);
  if (!output) return output.error();
  std::vector<char> buffer(FileHasher::kBufferSize);
  for (std::uint64_t offset = 0; offset < codeLimit;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), codeLimit - offset));
    ssize_t n = ::pread(input.get(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Error::system(errno) : failure("file changed while signing");
    if (Status written = writeAll(*output, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
    offset += static_cast<std::uint64_t>(n);
  }
  Trailer trailer{codeLimit, signedDirectory->signature ? signedDirectory->signature->size() : 0,
                  signedDirectory->directory.size()};
  // With 1000 bytes of code, a 300-byte signature and a 200-byte code directory, the signature
  // starts at 1000, the directory at 1300 and the trailer at 1500. The trailer comes last so that
  // a later signing can find it from the file size alone.
  std::string tail = signedDirectory->signature.value_or("") + signedDirectory->directory +
                     encodeTrailer(trailer);
  if (Status written = writeAll(*output, tail); !written) return written;
  // A return before this point leaves the target untouched, and the destructor of temporary
  // removes the partial copy.
  return temporary.commit();
}

bool isValidIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return false;
  for (char c : identifier) {
    auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are excluded so that the identifier can stand inside a requirement
    // string, which has no escapes.
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace
}  // namespace codesign

Status signCode(const fs::path& path, const std::string& identifier,
                const std::optional<SigningIdentity>& identity) {
  if (!codesign::isValidIdentifier(identifier)) {
    return Error::fixed("signing identifier must be printable ASCII without spaces or quotes");
  }
  auto code = staticCodeCreateWithPath(path, CodeSigningFlags::none);
  if (!code) return code.error();
  return code->kind() == StaticCode::Kind::bundle ? codesign::signBundle(path, identifier, identity)
                                                   : codesign::signExecutable(path, identifier, identity);
}

}  // namespace plovane::platform
