/*
 * Finds the application by walking up from the extension's path, then checks the candidate's name
 * before its identifier, so a bundle is read only when the name already fits. A missing suffix or
 * identifier gives notFound, a different identifier refused.
 */
#include "plovane/safari/containing_app.h"

#include <string>

#include "plovane/common/identifiers.h"

namespace plovane::safari {

std::filesystem::path containingAppCandidate(const std::filesystem::path& extensionBundle) {
  std::filesystem::path candidate = extensionBundle.lexically_normal();
  // Without this, the first parent_path would only drop the separator, and the walk would stop at
  // Contents instead of Plovane.app.
  if (!candidate.has_filename()) candidate = candidate.parent_path();  // a trailing separator
  // A path with too few levels ends at the root or empty, which the suffix check then rejects.
  for (int level = 0; level < kContainingAppLevels; ++level) candidate = candidate.parent_path();
  return candidate;
}

Result<std::filesystem::path> containingApplication(const std::filesystem::path& extensionBundle,
                                                    platform::BundleReader& bundles) {
  const std::filesystem::path candidate = containingAppCandidate(extensionBundle);
  if (candidate.extension() != ".app")
    return Error::fixed("the folder " + std::to_string(kContainingAppLevels) + " levels above the extension, " +
                            candidate.string() + ", does not end in .app",
                        ErrorKind::notFound);
  const auto identifier = bundles.bundleIdentifier(candidate);
  if (!identifier)
    return Error::fixed(candidate.string() + " has no bundle identifier (it must be " +
                            std::string(kDesktopBundleIdentifier) + ")",
                        ErrorKind::notFound);
  if (*identifier != kDesktopBundleIdentifier)
    return Error::fixed(candidate.string() + " has the bundle identifier " + *identifier + ", not " +
                            std::string(kDesktopBundleIdentifier),
                        ErrorKind::refused);
  return candidate;
}

}  // namespace plovane::safari
