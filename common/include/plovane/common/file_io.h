#pragma once
// Whole-file reads and atomic replacement of files.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "plovane/common/result.h"

namespace plovane {

// Reads the whole file at `path`; the system's error otherwise. With `maxBytes`, a file
// longer than that fails with EFBIG once the limit is passed, without reading the rest.
Result<std::string> readWholeFile(const std::string& path);
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

// Replaces `path` with `contents` atomically: a reader sees the old file or the whole new one.
// The file is created with `mode` from the start (a temporary file in the same directory,
// written, flushed and renamed over the target), so it is never readable by others when
// `mode` forbids it. The temporary file is removed on every failure path.
Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
Status writeAll(int fd, std::string_view data);

}  // namespace plovane
