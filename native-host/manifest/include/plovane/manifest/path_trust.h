#pragma once
// Whether someone other than the invoking user (or root) could have changed a path: the tool
// starts no program and, as root, writes through no folder that such a user could have put
// there. The invoking user is the effective user.

#include <optional>
#include <string>

namespace plovane::manifest {

// Walks `path` (absolute) from / down, following links: every folder on the way, every link
// and the file itself must be owned by the invoking user or root and writable by no one else.
// A folder that others may write is accepted with its sticky bit set, since others cannot then
// replace what is in it (/tmp). Nothing when that holds, else why not.
std::optional<std::string> whyOthersCouldChange(const std::string& path);

// For root writing into `folder` (absolute), which lies in or below `root`: `root` must pass
// whyOthersCouldChange, and each existing part of `folder` below it must be a real folder
// (no link) that only root can change. Nothing when root may write there, else why not.
std::optional<std::string> whyRootMustNotWrite(const std::string& root, const std::string& folder);

}  // namespace plovane::manifest
