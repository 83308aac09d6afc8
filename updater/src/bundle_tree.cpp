#include "bundle_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plovane::updater {

std::optional<FileIdentity> identityAt(int folderFd, const std::string& name, FollowLink follow) {
  struct stat info {};
  const int rc = name.empty() ? ::fstat(folderFd, &info)
                              : ::fstatat(folderFd, name.c_str(), &info,
                                          follow == FollowLink::no ? AT_SYMLINK_NOFOLLOW : 0);
  if (rc != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

Result<std::vector<std::string>> entryNames(int folderFd) {
  // A duplicate of its own, closed on exec like every descriptor the updater holds.
  const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Error::system(errno);
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    const int error = errno;
    ::close(own);
    return Error::system(error);
  }
  // The duplicate shares the folder's offset: start from its first entry.
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return Error::system(error);
  return names;
}

}  // namespace plovane::updater
