#include "plovane/host/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "plovane/common/identifiers.h"
#include "plovane/common/text.h"
#include "plovane/host/descriptor.h"
#include "plovane/platform/executable_path.h"

#ifndef PLOVANE_OPENER
#error "PLOVANE_OPENER must name the program that opens application bundles"
#endif

namespace plovane::host {

namespace {

constexpr std::string_view kBundleSuffix = ".app";

std::string currentDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The working directory as it was when the host started, before anything could change it.
const std::string gStartDirectory = currentDirectory();

bool isBundlePath(std::string_view path) { return path.size() >= kBundleSuffix.size() && path.ends_with(kBundleSuffix); }

std::string parentDirectory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace

std::string findAppExecutableFrom(std::string_view appPathSetting, std::string_view executablePath,
                                  std::string_view startDirectory) {
  const std::string_view configured = trimWhitespace(appPathSetting);
  struct stat info {};
  if (!configured.empty() && ::stat(std::string(configured).c_str(), &info) == 0) return std::string(configured);

  if (executablePath.empty()) return {};
  std::string executable(executablePath);
  if (executable.front() != '/') {
    if (startDirectory.empty()) return {};
    if (executable.size() > 2 && executable.starts_with("./")) executable.erase(0, 2);
    executable = std::string(startDirectory) + "/" + executable;
  }
  std::string directory = parentDirectory(executable);
  for (int level = 0; level < kMaxBundleSearchLevels; ++level) {
    if (isBundlePath(directory)) return directory;
    directory = parentDirectory(directory);
  }
  return {};
}

std::string findAppExecutable() {
  const char* setting = std::getenv("PLOVANE_APP_PATH");
  // The path the program was started by, as given to the system; links are not resolved.
  return findAppExecutableFrom(setting ? setting : "", platform::executablePathAsStarted(), gStartDirectory);
}

platform::SpawnRequest desktopStartRequest(const std::string& path) {
  platform::SpawnRequest request;
  if (isBundlePath(path)) {
    request.program = PLOVANE_OPENER;
    request.arguments = {"-g", path, "--args", std::string(kFromHostArgument)};
  } else {
    // A bare name is the file that was found in the working directory, never a command of
    // the same name somewhere on PATH.
    request.program = path.find('/') == std::string::npos ? "./" + path : path;
    request.arguments = {std::string(kFromHostArgument)};
    prepareDetached(request);
  }
  // Standard streams stay on the null device (the request's default), never the browser's pipes.
  return request;
}

Status launchDesktop() {
  const std::string path = findAppExecutable();
  if (path.empty()) return Error::fixed(kNoExecutableMessage, ErrorKind::notFound);
  auto started = platform::spawnProcess(desktopStartRequest(path));
  if (!started) return started.error();
  return Status::success();
}

}  // namespace plovane::host
