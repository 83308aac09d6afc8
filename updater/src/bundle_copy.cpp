#include "bundle_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

// Contents move through the kernel (copy_file_range) or, where it refuses, through one
// buffer of this size, so memory use does not grow with file size.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kCopyChunk = 64 * 1024 * 1024;

Error failure(const fs::path& path) { return platformError(errno, path); }

Status copyContents(int in, int out, const fs::path& from) {
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return failure(from);
      // Nothing has been copied by a refused call; go on from the current offsets.
      kernelCopy = false;
    }
    static thread_local std::vector<char> buffer(kCopyBuffer);
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(from);
    }
    if (n == 0) return {};
    if (Status written = writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
        !written)
      return platformError(written.error().code, from);
  }
}

// Extended attributes through the l* calls, so a link's own attributes are read and
// written, never its target's.
Status copyAttributes(const fs::path& from, const fs::path& to) {
  ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return {};
    return failure(from);
  }
  if (size == 0) return {};
  std::vector<char> names(static_cast<size_t>(size));
  size = ::llistxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return failure(from);
  std::vector<char> value;
  for (const char* name = names.data(); name < names.data() + size;
       name += std::char_traits<char>::length(name) + 1) {
    ssize_t length = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (length < 0) return failure(from);
    value.resize(static_cast<size_t>(length));
    length = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (length < 0) return failure(from);
    if (::lsetxattr(to.c_str(), name, value.data(), static_cast<size_t>(length), 0) != 0)
      return failure(to);
  }
  return {};
}

Status copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return failure(from);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return failure(to);
  if (Status copied = copyContents(in.get(), out.get(), from); !copied) return copied;
  if (::fchmod(out.get(), mode & 07777) != 0) return failure(to);
  if (::close(out.release()) != 0) return failure(to);
  return copyAttributes(from, to);
}

Status copyLink(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path target = fs::read_symlink(from, ec);
  if (ec) return platformError(ec, from);
  if (::symlink(target.c_str(), to.c_str()) != 0) return failure(to);
  return copyAttributes(from, to);
}

}  // namespace

Status copyBundle(const fs::path& from, const fs::path& to, const CopyObserver& observer) {
  struct stat root {};
  if (::stat(from.c_str(), &root) != 0) return failure(from);
  if (!S_ISDIR(root.st_mode)) return platformError(ENOTDIR, from);
  // Folders are created owner-only and get their real modes once they are filled, deepest
  // first.
  std::vector<std::pair<fs::path, mode_t>> folders;
  if (::mkdir(to.c_str(), 0700) != 0) return failure(to);
  folders.emplace_back(to, root.st_mode);
  if (Status attributes = copyAttributes(from, to); !attributes) return attributes;

  std::error_code ec;
  fs::recursive_directory_iterator walk(from, fs::directory_options::none, ec);
  if (ec) return platformError(ec, from);
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    const fs::path source = walk->path();
    const fs::path target = to / source.lexically_relative(from);
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return failure(source);
    Status copied;
    if (S_ISDIR(info.st_mode)) {
      if (::mkdir(target.c_str(), 0700) != 0) return failure(target);
      folders.emplace_back(target, info.st_mode);
      copied = copyAttributes(source, target);
    } else if (S_ISREG(info.st_mode)) {
      copied = copyFile(source, target, info.st_mode);
    } else if (S_ISLNK(info.st_mode)) {
      copied = copyLink(source, target);
    } else {
      return platformError(ENOTSUP, source);
    }
    if (!copied) return copied;
    if (observer) observer(target);
  }
  if (ec) return platformError(ec, from);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second & 07777) != 0) return failure(it->first);
  }
  return {};
}

}  // namespace plovane::updater
