#include "verify.h"

#include <variant>

#include "plovane/platform/bundle.h"
#include "plovane/platform/codesign.h"
#include "update_error.h"

namespace plovane::updater {

namespace platform = plovane::platform;

namespace {

constexpr std::string_view kRequirementHead =
    "identifier \"com.plovane.desktop\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"";
constexpr std::string_view kRequirementTail =
    "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
static_assert(kRequirementHead.size() == 94);
static_assert(kRequirementTail.size() == 62);

// All architectures, nested code, strict rules; executable and resources validated.
constexpr platform::SecCSFlags kValidityFlags = platform::kSecCSCheckAllArchitectures |
                                                platform::kSecCSCheckNestedCode |
                                                platform::kSecCSStrictValidate;
static_assert(kValidityFlags == 25);

constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

}  // namespace

std::string codeRequirement(const std::string& team) {
  std::string text(kRequirementHead);
  text += team;
  text += kRequirementTail;
  return text;
}

Status verify(const std::filesystem::path& bundle, const Job& job) {
  Result<platform::StaticCode> code =
      platform::staticCodeCreateWithPath(bundle, platform::kSecCSDefaultFlags);
  if (!code) return invalid("Invalid application");

  Result<platform::Requirement> requirement = platform::requirementCreateWithString(
      codeRequirement(job.team), platform::kSecCSDefaultFlags);
  if (!requirement) return invalid("Application signature rejected");

  if (!platform::staticCodeCheckValidity(*code, kValidityFlags, &*requirement))
    return invalid("Application signature rejected");

  // Read only after the signature check, so the Info.plist read here is the sealed one.
  std::optional<platform::Bundle> opened = platform::Bundle::open(bundle);
  if (!opened) return invalid("Application version rejected");
  if (opened->bundleIdentifier() != kBundleIdentifier)
    return invalid("Application version rejected");
  std::optional<platform::InfoValue> version = opened->objectForInfoDictionaryKey(kVersionKey);
  const std::string* text = version ? std::get_if<std::string>(&*version) : nullptr;
  if (!text || *text != job.version) return invalid("Application version rejected");
  return {};
}

}  // namespace plovane::updater
