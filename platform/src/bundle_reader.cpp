/*
 * Serves identifier queries through one shared reader that opens the bundle anew on each call, so
 * a changed Info.plist is seen by the next query.
 */
#include "plovane/platform/bundle_reader.h"

#include "plovane/platform/bundle.h"

namespace plovane::platform {

namespace {

class InfoPlistBundleReader final : public BundleReader {
 public:
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& path) override {
    auto bundle = Bundle::open(path);
    if (!bundle) return std::nullopt;
    return bundle->bundleIdentifier();
  }
};

}  // namespace

BundleReader& systemBundleReader() {
  static InfoPlistBundleReader reader;
  return reader;
}

}  // namespace plovane::platform
