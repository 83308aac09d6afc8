#include "bundle_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Error failure(const fs::path& path) { return platformError(errno, path); }

// Extended attributes of the entry itself: a link's own attributes are read and written,
// never its target's.
Status copyAttributes(const fs::path& from, const fs::path& to) {
  Result<std::vector<std::string>> names = platform::extendedAttributeNames(from);
  if (!names) return withPath(names.error(), from);
  for (const std::string& name : *names) {
    Result<std::string> value = platform::extendedAttribute(from, name);
    if (!value) return withPath(value.error(), from);
    if (Status set = platform::setExtendedAttribute(to, name, *value); !set)
      return withPath(set.error(), to);
  }
  return {};
}

Status copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return failure(from);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return failure(to);
  // Contents stream through the kernel where it can: memory does not grow with file size.
  if (Status copied = platform::copyFileContents(in.get(), out.get()); !copied)
    return withPath(copied.error(), from);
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
