#pragma once
// What the private copy, its clean-up and the acceptance test share about a bundle's tree:
// how an entry is named (device and inode), how deep a bundle may nest, and listing a folder
// that is already open.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/updater/rules.h"

namespace plovane::updater {

// Folders below a bundle's root, at most. A real application nests a few dozen levels; the
// copy and the deletion hold two descriptors per level, so that a bundle at the limit stays
// well inside the smallest common open-file limit (256), and a deeper one fails rather than
// running out of descriptors half-way.
inline constexpr std::size_t kMaxBundleDepth = 64;

// Whether following links is allowed at the last component.
enum class FollowLink { yes, no };

// The identity of the entry `name` of the open folder `folderFd` (the folder itself when
// `name` is empty); empty when nothing is there.
std::optional<FileIdentity> identityAt(int folderFd, const std::string& name,
                                       FollowLink follow = FollowLink::no);

// The names in the open folder `folderFd`, without "." and "..". Uses a descriptor of its
// own only while it reads.
Result<std::vector<std::string>> entryNames(int folderFd);

}  // namespace plovane::updater
