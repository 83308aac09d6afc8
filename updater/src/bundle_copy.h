#pragma once
// Recursive copy of a bundle that keeps its code signature valid.

#include <filesystem>
#include <functional>

#include "plovane/common/result.h"

namespace plovane::updater {

// Called after each entry has been copied (used by the crash-safety tests' build only).
using CopyObserver = std::function<void(const std::filesystem::path& copied)>;

// Copies the directory `from` (followed if it is a symbolic link) to `to`, which must not
// exist. Symbolic links are copied as links, regular files by content in bounded memory,
// and every entry keeps its permission bits and extended attributes. Directories get their
// own modes only after they are filled, so read-only folders copy too. Any other file type
// fails the copy. A failure is the platform's error; whatever was copied stays for the
// caller to delete.
Status copyBundle(const std::filesystem::path& from, const std::filesystem::path& to,
                  const CopyObserver& observer = {});

}  // namespace plovane::updater
