#pragma once
// ipc.json: how the desktop application tells its companions where to reach it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plovane/common/result.h"

namespace plovane::host {

struct ipcDescriptor {
  std::int64_t Version = 0;
  std::int64_t Port = 0;      // framed IPC listener on 127.0.0.1; must be 1..65535
  std::int64_t HTTPPort = 0;
  std::int64_t PID = 0;
  std::string Token;          // sent to the desktop application only; must not be empty
};

// A real descriptor is under 200 bytes; a larger file is treated as unreadable rather than
// read whole (it could be a link to an endless device or a huge sparse file).
inline constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;

inline constexpr const char* kNoDataDirectoryMessage = "cannot resolve user data directory";
inline constexpr const char* kInvalidDescriptorMessage = "invalid ipc descriptor";

// The data directory: PLOVANE_USER_DATA_DIR trimmed when not blank, else
// $HOME/Library/Application Support/Plovane; empty when HOME is unset or empty.
std::string resolveUserDataDir();

// `path` normalised lexically: repeated separators merged, "." dropped, ".." removing the
// element before it, no trailing separator. Symbolic links are not looked at.
std::string cleanPath(std::string_view path);

// The descriptor file's path inside `dataDir`.
std::string descriptorPath(std::string_view dataDir);

// Decodes descriptor text (record rules of json_record.h), without validating it.
Result<ipcDescriptor> decodeDescriptor(std::string_view text);

// Port 1..65535 and a token.
bool isValidDescriptor(const ipcDescriptor& descriptor);

// Resolves, reads, decodes and validates the descriptor afresh; nothing is cached.
Result<ipcDescriptor> readDescriptor();

}  // namespace plovane::host
