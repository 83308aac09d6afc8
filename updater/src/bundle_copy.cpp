#include "bundle_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "plovane/common/unique_fd.h"
#include "plovane/platform/file_system.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;
namespace platform = plovane::platform;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where the copy stands, for the paths in its errors.
struct Place {
  int fd;
  fs::path path;
};

Error failure(const fs::path& path, int error = errno) { return platformError(error, path); }

// Extended attributes of one entry: `name` in the folders, or the open entries themselves
// when `name` is empty.
Status copyAttributes(int fromFd, int toFd, const std::string& name, const fs::path& path) {
  Result<std::vector<std::string>> names = platform::extendedAttributeNames(fromFd, name);
  if (!names) return withPath(names.error(), path);
  for (const std::string& attribute : *names) {
    Result<std::string> value = platform::extendedAttribute(fromFd, name, attribute);
    if (!value) return withPath(value.error(), path);
    if (Status set = platform::setExtendedAttribute(toFd, name, attribute, *value); !set)
      return withPath(set.error(), path);
  }
  return {};
}

class Copy {
 public:
  explicit Copy(const CopyObserver& observer) : observer_(observer) {}

  // Copies what the open folder `from` holds into the open folder `to`.
  Status folder(const Place& from, const Place& to, std::size_t depth) {
    Result<std::vector<std::string>> names = entryNames(from.fd);
    if (!names) return withPath(names.error(), from.path);
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      const fs::path source = from.path / name;
      struct stat info {};
      if (::fstatat(from.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(source);
      Status copied;
      if (S_ISDIR(info.st_mode)) {
        copied = subfolder(from, to, name, depth + 1);
      } else if (S_ISLNK(info.st_mode)) {
        copied = link(from, to, name);
      } else {
        // A regular file by what is opened, whatever the listing said.
        copied = file(from, to, name);
      }
      if (!copied) return copied;
      if (observer_) observer_(to.path / name);
    }
    return {};
  }

  Status subfolder(const Place& from, const Place& to, const std::string& name, std::size_t depth) {
    const fs::path source = from.path / name;
    if (depth > kMaxBundleDepth) return failure(source, ENAMETOOLONG);
    UniqueFd in(::openat(from.fd, name.c_str(), kOpenFolder | O_NONBLOCK));
    if (!in.valid()) return failure(source);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return failure(source);
    const fs::path target = to.path / name;
    if (::mkdirat(to.fd, name.c_str(), 0700) != 0) return failure(target);
    UniqueFd out(::openat(to.fd, name.c_str(), kOpenFolder));
    if (!out.valid()) return failure(target);
    if (Status attributes = copyAttributes(in.get(), out.get(), "", source); !attributes)
      return attributes;
    if (Status filled = folder({in.get(), source}, {out.get(), target}, depth); !filled)
      return filled;
    // Only now: a read-only folder must first be filled.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return failure(target);
    return {};
  }

  Status file(const Place& from, const Place& to, const std::string& name) {
    const fs::path source = from.path / name;
    // Never follows, never waits on a FIFO; what counts is what was opened.
    UniqueFd in(::openat(from.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) return failure(source, errno == ENXIO || errno == ELOOP ? ENOTSUP : errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return failure(source);
    if (!S_ISREG(info.st_mode)) return failure(source, ENOTSUP);
    const fs::path target = to.path / name;
    UniqueFd out(::openat(to.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return failure(target);
    // Contents stream through the kernel where it can: memory does not grow with file size.
    if (Status copied = platform::copyFileContents(in.get(), out.get()); !copied)
      return withPath(copied.error(), source);
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return failure(target);
    if (Status attributes = copyAttributes(in.get(), out.get(), "", source); !attributes)
      return attributes;
    if (::close(out.release()) != 0) return failure(target);
    return {};
  }

  Status link(const Place& from, const Place& to, const std::string& name) {
    const fs::path source = from.path / name;
    std::string target(4096, '\0');
    const ssize_t length = ::readlinkat(from.fd, name.c_str(), target.data(), target.size());
    if (length < 0) return failure(source);
    if (static_cast<std::size_t>(length) == target.size()) return failure(source, ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), to.fd, name.c_str()) != 0) return failure(to.path / name);
    return copyAttributes(from.fd, to.fd, name, source);
  }

 private:
  const CopyObserver& observer_;
};

void removeEntry(int folder, const std::string& name, const FileIdentity& top,
                 const std::vector<FileIdentity>& keep, std::size_t depth) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    (void)::unlinkat(folder, name.c_str(), 0);
    return;
  }
  if (depth > kMaxBundleDepth) return;
  UniqueFd inner(::openat(folder, name.c_str(), kOpenFolder | O_NONBLOCK));
  if (!inner.valid()) return;
  std::optional<FileIdentity> self = identityAt(inner.get(), "");
  // Whatever was swapped in since the check, another file system mounted here, or what must
  // be kept: none of it is entered.
  if (!self || self->device != top.device ||
      std::find(keep.begin(), keep.end(), *self) != keep.end())
    return;
  // Owner-only write is enough to empty it; a read-only folder of the bundle is not an
  // obstacle.
  if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(inner.get(), info.st_mode | S_IRWXU);
  if (Result<std::vector<std::string>> names = entryNames(inner.get())) {
    for (const std::string& child : *names) removeEntry(inner.get(), child, top, keep, depth + 1);
  }
  (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<mode_t> copyBundle(const FolderEntry& from, const FileIdentity& expected,
                          const FolderEntry& to, const CopyObserver& observer) {
  // The root alone may be reached through a link.
  UniqueFd in(::openat(from.folder, from.name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return failure(from.shown);
  struct stat root {};
  if (::fstat(in.get(), &root) != 0) return failure(from.shown);
  // Not what was checked: something was swapped in since.
  if (FileIdentity{root.st_dev, root.st_ino} != expected) return failure(from.shown, ESTALE);

  if (::mkdirat(to.folder, to.name.c_str(), 0700) != 0) return failure(to.shown);
  UniqueFd out(::openat(to.folder, to.name.c_str(), kOpenFolder));
  if (!out.valid()) return failure(to.shown);
  if (Status attributes = copyAttributes(in.get(), out.get(), "", from.shown); !attributes)
    return attributes.error();
  Copy copy(observer);
  if (Status copied = copy.folder({in.get(), from.shown}, {out.get(), to.shown}, 0); !copied)
    return copied.error();
  return static_cast<mode_t>(root.st_mode & 07777);
}

void removeBundle(int folder, const std::string& name, const std::vector<FileIdentity>& keep) {
  std::optional<FileIdentity> top = identityAt(folder, name);
  if (!top) return;
  if (std::find(keep.begin(), keep.end(), *top) != keep.end()) return;
  removeEntry(folder, name, *top, keep, 0);
}

}  // namespace plovane::updater
