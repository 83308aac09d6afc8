// The file-system stand-in on Linux: syncfs, renameat2(RENAME_EXCHANGE), flock,
// copy_file_range and the l*xattr calls.
#include "plovane/platform/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "plovane/common/file_io.h"

namespace plovane::platform {

namespace fs = std::filesystem;

namespace {

// Contents move through the kernel (copy_file_range) or, where it refuses, through one
// buffer of this size, so memory use does not grow with file size.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kCopyChunk = 64 * 1024 * 1024;

}  // namespace

Status flushTree(const fs::path& tree) {
  // One syncfs flushes every file and folder of the tree (and anything else pending on that
  // file system), far cheaper than a sync per file. macOS has no such call: there the tree is
  // walked with F_FULLFSYNC, since fsync does not reach the platters.
  UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::system(errno);
  if (::syncfs(fd.get()) != 0) return Error::system(errno);
  return {};
}

Status flushFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::system(errno);
  if (::fsync(fd.get()) != 0) return Error::system(errno);
  return {};
}

Status flushFolder(int folderFd) {
  if (::fsync(folderFd) != 0) return Error::system(errno);
  return {};
}

Exchange exchangePaths(const fs::path& a, const fs::path& b) {
  return exchangeEntries(AT_FDCWD, a.string(), b.string());
}

Exchange exchangeEntries(int folderFd, const std::string& a, const std::string& b) {
  if (::renameat2(folderFd, a.c_str(), folderFd, b.c_str(), RENAME_EXCHANGE) == 0)
    return Exchange::done;
  // Not offered by this kernel or this file system.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return Exchange::unsupported;
  return Exchange::failed;
}

Result<UniqueFd> lockFileExclusively(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::system(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::system(errno);
  if (!S_ISREG(info.st_mode)) return Error::system(EINVAL);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::fixed("locked by another process", ErrorKind::refused);
    return Error::system(errno);
  }
  return fd;
}

Status copyFileContents(int in, int out) {
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return Error::system(errno);
      // Nothing has been copied by a refused call; go on from the current offsets.
      kernelCopy = false;
    }
    static thread_local std::vector<char> buffer(kCopyBuffer);
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (n == 0) return {};
    if (Status written = writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
        !written)
      return written;
  }
}

namespace {

// Linux has no *xattrat calls: an entry of an open folder is named through the folder's
// descriptor link, which the kernel resolves to the open folder itself; the l*xattr calls
// then never follow the entry.
std::string entryThroughFolder(int fd, const std::string& entry) {
  return "/proc/self/fd/" + std::to_string(fd) + "/" + entry;
}

}  // namespace

Result<std::vector<std::string>> extendedAttributeNames(int fd, const std::string& entry) {
  if (!entry.empty()) return extendedAttributeNames(entryThroughFolder(fd, entry));
  std::vector<std::string> names;
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return names;
    return Error::system(errno);
  }
  std::vector<char> list(static_cast<size_t>(size));
  size = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
  if (size < 0) return Error::system(errno);
  for (const char* name = list.data(); name < list.data() + size;
       name += std::char_traits<char>::length(name) + 1)
    names.emplace_back(name);
  return names;
}

Result<std::string> extendedAttribute(int fd, const std::string& entry, const std::string& name) {
  if (!entry.empty()) return extendedAttribute(entryThroughFolder(fd, entry), name);
  ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  if (length < 0) return Error::system(errno);
  std::string value(static_cast<size_t>(length), '\0');
  length = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (length < 0) return Error::system(errno);
  value.resize(static_cast<size_t>(length));
  return value;
}

Status setExtendedAttribute(int fd, const std::string& entry, const std::string& name,
                            const std::string& value) {
  if (!entry.empty()) return setExtendedAttribute(entryThroughFolder(fd, entry), name, value);
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return Error::system(errno);
  return {};
}

Result<std::vector<std::string>> extendedAttributeNames(const fs::path& path) {
  std::vector<std::string> names;
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return names;
    return Error::system(errno);
  }
  if (size == 0) return names;
  std::vector<char> list(static_cast<size_t>(size));
  size = ::llistxattr(path.c_str(), list.data(), list.size());
  if (size < 0) return Error::system(errno);
  for (const char* name = list.data(); name < list.data() + size;
       name += std::char_traits<char>::length(name) + 1)
    names.emplace_back(name);
  return names;
}

Result<std::string> extendedAttribute(const fs::path& path, const std::string& name) {
  ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (length < 0) return Error::system(errno);
  std::string value(static_cast<size_t>(length), '\0');
  length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (length < 0) return Error::system(errno);
  value.resize(static_cast<size_t>(length));
  return value;
}

Status setExtendedAttribute(const fs::path& path, const std::string& name,
                            const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    return Error::system(errno);
  return {};
}

}  // namespace plovane::platform
