#pragma once
// The type of a folder's entry as lstat gives it (a link is a link, never its target), taken
// from the folder's listing where the system records types there, so that walking a tree of
// thousands of files makes no call per entry; an entry of unrecorded type is looked up.

#include <filesystem>
#include <system_error>

namespace plovane {

inline std::filesystem::file_type entryType(const std::filesystem::directory_entry& entry,
                                            std::error_code& ec) {
  namespace fs = std::filesystem;
  if (entry.is_symlink(ec)) return fs::file_type::symlink;
  if (ec) return fs::file_type::none;
  // Not a link, so what follows links sees the entry itself.
  if (entry.is_directory(ec)) return fs::file_type::directory;
  if (ec) return fs::file_type::none;
  if (entry.is_regular_file(ec)) return fs::file_type::regular;
  if (ec) return fs::file_type::none;
  return fs::file_type::unknown;  // a device, socket or pipe
}

}  // namespace plovane
