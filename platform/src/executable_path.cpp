/*
 * Gives the executable's path as passed to exec, as a /proc link, or as that link's target.
 */
#include "plovane/platform/executable_path.h"

#include <sys/auxv.h>

#include <filesystem>

namespace plovane::platform {

std::string executablePathAsStarted() {
  const auto* executable = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return executable ? executable : "";
}

std::string runningExecutablePath() { return "/proc/self/exe"; }

std::string resolvedExecutablePath() {
  std::error_code error;
  // Once the running file has been unlinked, the target read here ends in " (deleted)".
  std::filesystem::path self = std::filesystem::read_symlink(runningExecutablePath(), error);
  return error ? std::string() : self.string();
}

}  // namespace plovane::platform
