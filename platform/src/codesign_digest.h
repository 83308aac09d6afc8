#pragma once
// SHA-256 of byte strings and of files, read in bounded pieces so that memory stays flat
// however large the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plovane/common/result.h"

namespace plovane::platform::codesign {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes);

// Hashes files through one reusable buffer; one hasher per walk, not per file.
class FileHasher {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;  // 1 MiB: large reads, flat memory
  FileHasher() : buffer_(kBufferSize) {}

  // SHA-256 of the regular file at `path` (a symbolic link is not followed), or of its first
  // `limit` bytes when given; fails when the file is shorter than `limit`.
  Result<Digest> hashFile(const std::filesystem::path& path,
                          std::optional<std::uint64_t> limit = std::nullopt);
  // The same for the open file `fd`, read from its start.
  Result<Digest> hashDescriptor(int fd, std::optional<std::uint64_t> limit = std::nullopt);

 private:
  std::vector<unsigned char> buffer_;
};

}  // namespace plovane::platform::codesign
