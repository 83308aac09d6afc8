#pragma once
// Reading what a bundle says about itself, for code that only needs to recognise a bundle.
// macOS: [NSBundle bundleWithURL:].bundleIdentifier.

#include <filesystem>
#include <optional>
#include <string>

namespace plovane::platform {

class BundleReader {
 public:
  virtual ~BundleReader() = default;
  // The bundle identifier of the bundle at `bundle`; nothing when no bundle is there or its
  // information names no identifier.
  virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) = 0;
};

// The process's bundle reader. Entry points only: the rest of the code is handed a BundleReader.
BundleReader& systemBundleReader();

}  // namespace plovane::platform
