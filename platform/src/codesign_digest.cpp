/*
 * Computes SHA-256 over memory, over a file by path, or over an open descriptor. The path form
 * opens the file and passes the descriptor on, so both file forms share one read loop and the
 * hasher's buffer; calls on one hasher must therefore not overlap.
 */
#include "codesign_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codesign_openssl.h"
#include "plovane/common/unique_fd.h"

namespace plovane::platform::codesign {

Digest sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

namespace {

Result<UniqueFd> openRegular(const std::filesystem::path& path, struct stat& info) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could reject
  // it. The check uses fstat on the open descriptor, so it describes the very file that is read
  // later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Error::system(errno);
  if (::fstat(fd.get(), &info) != 0) return Error::system(errno);
  if (!S_ISREG(info.st_mode)) return Error::fixed("not a regular file");
  return fd;
}

}  // namespace

Result<Digest> FileHasher::hashFile(const std::filesystem::path& path,
                                    std::optional<std::uint64_t> limit) {
  struct stat info {};
  auto fd = openRegular(path, info);
  if (!fd) return fd.error();
  return hashDescriptor(fd->get(), limit);
}

Result<Digest> FileHasher::hashDescriptor(int fd, std::optional<std::uint64_t> limit) {
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error::fixed("digest unavailable");
  }
  std::uint64_t remaining = limit.value_or(UINT64_MAX);
  off_t offset = 0;
  while (remaining > 0) {
    std::size_t want = remaining < buffer_.size() ? static_cast<std::size_t>(remaining) : buffer_.size();
    // pread takes an explicit offset, so hashing starts at byte 0 wherever the descriptor stands
    // and leaves its position unchanged.
    ssize_t n = ::pread(fd, buffer_.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer_.data(), static_cast<std::size_t>(n));
    remaining -= static_cast<std::uint64_t>(n);
    offset += n;
  }
  // With a limit of 100 and a file of 60 bytes, the loop ends at end of file with 40 remaining,
  // which fails here. Without a limit, end of file is the normal way out.
  if (limit && remaining > 0) return Error::fixed("file is shorter than its signed length");

  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return digest;
}

}  // namespace plovane::platform::codesign
