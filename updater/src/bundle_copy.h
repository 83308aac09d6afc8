#pragma once
// Recursive copy of a bundle that keeps its code signature valid, and the deletion of a
// bundle, both through folder descriptors: nothing is reached again by its path, so a folder
// swapped for a link half-way redirects neither.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bundle_tree.h"
#include "plovane/common/result.h"

namespace plovane::updater {

// Called after each entry has been copied (used by the crash-safety tests' build only).
using CopyObserver = std::function<void(const std::filesystem::path& copied)>;

// An entry of an open folder, and the path that errors name it by.
struct FolderEntry {
  int folder;
  std::string name;
  std::filesystem::path shown;
};

// Copies the folder `from` (followed if it is a symbolic link: the staged bundle may be one,
// and what it reaches must be `expected`) to `to`, which must not exist. Inside, nothing is followed: symbolic links are copied as links,
// regular files by content in bounded memory, opened without blocking and accepted by what
// the opened descriptor is; every entry keeps the permission bits and extended attributes
// of what was opened, folders only once they are filled. Any other file type, or nesting
// deeper than kMaxBundleDepth, fails the copy. The copy's own top folder stays owner-only
// (0700), so nothing in it is reachable by others until its caller has verified it; the
// mode it should get is returned. A failure is the platform's error; whatever was copied
// stays for the caller to delete.
Result<mode_t> copyBundle(const FolderEntry& from, const FileIdentity& expected,
                          const FolderEntry& to, const CopyObserver& observer = {});

// Deletes the entry `name` of the open folder `folder`, a whole tree for a folder, through
// descriptors only. Never descends into another file system, into anything listed in
// `keep` (the application and its folder), nor below kMaxBundleDepth: what it does not
// reach stays. Failures are ignored.
void removeBundle(int folder, const std::string& name, const std::vector<FileIdentity>& keep);

}  // namespace plovane::updater
