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
// `mode` forbids it. The temporary name is short and fixed in length, so it fits wherever
// the target's own name fits. The temporary file is removed on every failure path.
Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
Status writeAll(int fd, std::string_view data);

}  // namespace plovane
