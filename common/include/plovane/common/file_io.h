#pragma once
// Whole-file reads and atomic replacement of files.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "plovane/common/result.h"

namespace plovane {

// Whether the last component of a path may be a symbolic link that is followed.
enum class FollowLinks { yes, no };

// Reads the whole regular file at `path`; the system's error otherwise. The open never blocks
// (a FIFO or a device at the path is refused, not waited on): anything else that opens but is
// not a regular file fails with EINVAL (EISDIR for a folder), a socket fails to open with ENXIO,
// a link with ELOOP when `follow` is no, and a file
// longer than `maxBytes` with EFBIG, decided from its size before any byte is read and again
// while reading (a file that grows underneath the read).
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes,
                                  FollowLinks follow = FollowLinks::yes);

// The same without a size limit, for files that the caller itself made (tests, tools).
Result<std::string> readWholeFile(const std::string& path);

// Replaces `path` with `contents` atomically: a reader sees the old file or the whole new one.
// The file is created with `mode` from the start (a temporary file in the same directory,
// written, flushed and renamed over the target), so it is never readable by others when
// `mode` forbids it. The folder is flushed after the rename, so a success survives a power
// cut. The temporary name is short and fixed in length, so it fits wherever the target's own
// name fits; it carries the writer's process id, so that a temporary left by a killed writer
// can be told from one still being written (see removeStaleTemporaries). The temporary file
// is removed on every failure path.
Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

// The same for the entry `name` of the open folder `folderFd`: nothing is resolved by path,
// so a folder renamed or replaced by a link meanwhile does not redirect the write.
Status writeFileAtomicallyAt(int folderFd, const std::string& name, std::string_view contents,
                             mode_t mode);

// Removes from `folder` the temporary files of the atomic writes whose writer has ended (a
// writer killed between the temporary file and its rename). Only regular files named the way
// the atomic write names them are touched; links and folders never. Failures are ignored.
void removeStaleTemporaries(const std::string& folder);

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
Status writeAll(int fd, std::string_view data);

}  // namespace plovane
