/*
 * Decides whether an application bundle is acceptable, and whether the running updater itself is
 * intact. Both bundle checks go through verifyBuild, which takes the signature first, then the
 * folder tree, then the Info.plist, and returns at the first failure. A null version pointer drops
 * only the comparison: the version must still be there as a string. declaredVersion reads the same
 * key with no check before it, so its answer says nothing about who made the bundle.
 */
#include "verify.h"

#include <utility>
#include <variant>
#include <vector>

#include "bundle_tree.h"
#include "plovane/common/entry_type.h"
#include "plovane/common/identifiers.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/executable_path.h"
#include "update_error.h"

namespace plovane::updater {

namespace platform = plovane::platform;

namespace {

// The head ends with an opening quote and the tail begins with the closing one. Team ABCDE12345
// gives leaf[subject.OU] = "ABCDE12345"; a quote inside the team would end the string early and
// change the requirement.
constexpr std::string_view kRequirementHead =
    "identifier \"com.plovane.desktop\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"";
constexpr std::string_view kRequirementTail =
    "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

// The acceptance test; the version is not compared when `wantedVersion` is null.
Status verifyBuild(const std::filesystem::path& bundle, const std::string& team,
                   const std::string* wantedVersion);

}  // namespace

std::string codeRequirement(const std::string& team) {
  std::string text(kRequirementHead);
  text += team;
  text += kRequirementTail;
  return text;
}

// Reporting folders without entries is enough to find those that hold only folders: such a tree
// always ends in an empty one. For a/b/c with nothing in c, a and b pass and c is returned. Which
// folder is found first depends on the order of the directory listing.
std::optional<std::string> firstUnsealedFolder(const std::filesystem::path& bundle) {
  namespace fs = std::filesystem;
  // Iterative, with one open folder at a time: a deep tree costs heap, not descriptors.
  std::vector<std::pair<fs::path, std::size_t>> pending{{fs::path(), 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    const std::string shown = folder.empty() ? std::string(".") : folder.string();
    // The root has depth 0, so a folder at exactly kMaxBundleDepth is still read and one a level
    // further down is returned.
    if (depth > kMaxBundleDepth) return shown;
    std::error_code ec;
    fs::directory_iterator it(bundle / folder, ec);
    bool empty = true;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      empty = false;
      const fs::file_type type = entryType(*it, ec);
      if (ec) break;
      if (type == fs::file_type::directory) pending.emplace_back(folder / it->path().filename(), depth + 1);
    }
    // A folder that can't be read to its end is reported like an empty one, since nothing shows
    // what it holds. Errors therefore lead to refusal.
    if (ec || empty) return shown;
  }
  return std::nullopt;
}

Status verify(const std::filesystem::path& bundle, const Job& job) {
  return verifyBuild(bundle, job.team, &job.version);
}

Status verifyAnyVersion(const std::filesystem::path& bundle, const std::string& team) {
  return verifyBuild(bundle, team, nullptr);
}

namespace {

Status verifyBuild(const std::filesystem::path& bundle, const std::string& team,
                   const std::string* wantedVersion) {
  Result<platform::StaticCode> code =
      platform::staticCodeCreateWithPath(bundle, platform::CodeSigningFlags::none);
  if (!code) return invalid("Invalid application");

  Result<platform::Requirement> requirement = platform::requirementCreateWithString(
      codeRequirement(team), platform::CodeSigningFlags::none);
  if (!requirement) return invalid("Application signature rejected");

  // All architectures, nested code, strict rules; executable and resources validated.
  if (!platform::staticCodeCheckValidity(*code, platform::kStrictValidity, &*requirement))
    return invalid("Application signature rejected");
  // Any result refuses the bundle, even "." for the root; the folder's name is not passed on.
  if (firstUnsealedFolder(bundle)) return invalid("Application signature rejected");

  // Read only after the signature check, so the Info.plist read here is the sealed one.
  std::optional<platform::Bundle> opened = platform::Bundle::open(bundle);
  if (!opened) return invalid("Application version rejected");
  // The requirement tested the identifier in the signature; this tests the one in the Info.plist.
  if (opened->bundleIdentifier() != kDesktopBundleIdentifier)
    return invalid("Application version rejected");
  std::optional<platform::InfoValue> version = opened->objectForInfoDictionaryKey(kVersionKey);
  const std::string* text = version ? std::get_if<std::string>(&*version) : nullptr;
  // A null text covers both a missing version and one that is not a string. The comparison is by
  // exact text, so 1.02.0 does not pass for 1.2.0, although olderVersion ranks the two as equal.
  if (!text || (wantedVersion && *text != *wantedVersion))
    return invalid("Application version rejected");
  return {};
}

}  // namespace

std::optional<std::string> declaredVersion(const std::filesystem::path& bundle) {
  std::optional<platform::Bundle> opened = platform::Bundle::open(bundle);
  if (!opened) return std::nullopt;
  std::optional<platform::InfoValue> version = opened->objectForInfoDictionaryKey(kVersionKey);
  const std::string* text = version ? std::get_if<std::string>(&*version) : nullptr;
  if (!text) return std::nullopt;
  // The string is copied out because text points into the local version.
  return *text;
}

bool runningExecutableIntact() {
  Result<platform::StaticCode> code = platform::staticCodeCreateWithPath(
      platform::runningExecutablePath(), platform::CodeSigningFlags::none);
  // A path that can't be opened as code and code of another kind both count as not intact; no
  // reason is given to the caller.
  if (!code || code->kind() != platform::StaticCode::Kind::executable) return false;
  // Any signature that chains to the anchor: an ad-hoc or altered updater is refused.
  Result<platform::Requirement> anchored = platform::requirementCreateWithString(
      "anchor apple generic", platform::CodeSigningFlags::none);
  if (!anchored) return false;
  return static_cast<bool>(
      platform::staticCodeCheckValidity(*code, platform::kStrictValidity, &*anchored));
}

}  // namespace plovane::updater
