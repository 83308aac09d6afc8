#pragma once
// Application and extension bundles (in place of NSBundle): a directory whose
// Contents/Info.plist, in XML or binary form, describes it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plovane/common/result.h"

namespace plovane::platform {

// An Info.plist value with its type kept: a number is never a string.
struct InfoOther {  // arrays, dictionaries, dates, data
  bool operator==(const InfoOther&) const = default;
};
using InfoValue = std::variant<std::string, std::uint64_t, double, bool, InfoOther>;
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

class Bundle {
 public:
  // Opens the bundle at `path`: fails (nullopt) when `path` is not a directory. A directory
  // without a readable Info.plist opens as a bundle with an empty information dictionary.
  static std::optional<Bundle> open(const std::filesystem::path& path);

  const std::filesystem::path& bundlePath() const { return path_; }
  // CFBundleIdentifier when it is a string.
  std::optional<std::string> bundleIdentifier() const;
  // The information dictionary's value for `key`, type kept.
  std::optional<InfoValue> objectForInfoDictionaryKey(std::string_view key) const;
  // Contents/MacOS/<CFBundleExecutable>, when the key is a non-empty string.
  std::optional<std::filesystem::path> executablePath() const;

 private:
  Bundle(std::filesystem::path path, InfoDictionary info)
      : path_(std::move(path)), info_(std::move(info)) {}
  std::filesystem::path path_;
  InfoDictionary info_;
};

// The bundle that encloses a bundle's main executable: X/Contents/MacOS/exe gives X.
// Nothing when the executable does not lie in a Contents/MacOS folder.
std::optional<std::filesystem::path> bundleEnclosingExecutable(const std::filesystem::path& executable);

enum class PlistFormat { xml, binary };

// Parses Info.plist text (XML or binary); nothing when it is not a dictionary.
std::optional<InfoDictionary> parseInfoPlist(std::string_view data);
// Writes `info` as <bundle>/Contents/Info.plist (creating Contents/), for tools and tests.
Status writeInfoPlist(const std::filesystem::path& bundle, const InfoDictionary& info,
                      PlistFormat format = PlistFormat::xml);

}  // namespace plovane::platform
