#pragma once
// The file system beyond plain POSIX, as the updater's transaction needs it: flushes that reach
// stable storage, an atomic exchange of two paths, an exclusive lock that dies with the process,
// a copy of file contents through the kernel, and extended attributes.
// macOS: fcntl(F_FULLFSYNC), renamex_np(RENAME_SWAP), flock, fcopyfile(COPYFILE_DATA) and the
// getxattr family with XATTR_NOFOLLOW.
//
// Failures are the system's errors (Error::system), so that callers can name the path concerned.

#include <filesystem>
#include <string>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/common/unique_fd.h"

namespace plovane::platform {

// Puts every file and folder below the folder `tree` on stable storage (a link at `tree` is not
// followed).
Status flushTree(const std::filesystem::path& tree);

// Puts the entries of `folder` (renames into and out of it) on stable storage.
Status flushFolder(const std::filesystem::path& folder);
// The same for an open folder.
Status flushFolder(int folderFd);

// How an exchange of two paths ended.
enum class Exchange {
  done,         // each path now names what the other named, in one step
  unsupported,  // the system or file system offers no atomic exchange; nothing changed
  failed        // offered, but it failed; nothing changed
};

// Swaps what `a` and `b` name in one atomic step.
Exchange exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);
// The same for two entries of the open folder `folderFd`, resolved through it alone.
Exchange exchangeEntries(int folderFd, const std::string& a, const std::string& b);

// Opens the regular file at `path` (created 0600 when missing; a link at the name is never
// followed) and locks it exclusively without waiting. The lock lasts as long as the returned
// descriptor, and the system drops it when the process ends. Fails with kind `refused` when
// another process holds the lock, with EINVAL when the name holds something else than a
// regular file, and with the system's error otherwise.
Result<UniqueFd> lockFileExclusively(const std::filesystem::path& path);

// Copies what is left of the open file `in` from its offset to `out` at its offset, through
// the kernel where it can, else through one bounded buffer: memory does not grow with size.
Status copyFileContents(int in, int out);

// The names of the extended attributes of `path` itself (a link's own, never its target's);
// none where the file system keeps none.
Result<std::vector<std::string>> extendedAttributeNames(const std::filesystem::path& path);
// The value of one extended attribute of `path` itself.
Result<std::string> extendedAttribute(const std::filesystem::path& path, const std::string& name);
// Sets one extended attribute of `path` itself.
Status setExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                            const std::string& value);

// The same three for what is reached without any path: an open file or folder (`entry`
// empty), or the entry `entry` of the open folder `fd` itself, never followed (a link's own
// attributes). macOS: the f*xattr calls, with O_SYMLINK for a link.
Result<std::vector<std::string>> extendedAttributeNames(int fd, const std::string& entry);
Result<std::string> extendedAttribute(int fd, const std::string& entry, const std::string& name);
Status setExtendedAttribute(int fd, const std::string& entry, const std::string& name,
                            const std::string& value);

}  // namespace plovane::platform
