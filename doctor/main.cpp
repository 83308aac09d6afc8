// plovane-doctor: checks the desktop application's side of the contract with the companions and
// explains failures. Reports on standard output; a usage error is one line on standard error.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "desktop_checks.h"
#include "plovane/platform/bundle_reader.h"
#include "update_checks.h"

using namespace plovane::doctor;

namespace {

DesktopOptions desktopOptions(const CommandLine& line) {
  DesktopOptions options{line.dataDir, BundleOptions{line.host, line.extension, std::nullopt}};
  // The host inherits its environment from the browser; this one is the nearest guess.
  if (const char* setting = std::getenv("PLOVANE_APP_PATH")) options.bundles.appPathSetting = setting;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early must not end the doctor through a write to its socket.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto line = parseCommandLine(arguments);
  if (!line) {
    std::fprintf(stderr, "plovane-doctor: %s\n", line.error().message.c_str());
    return 2;
  }
  if (line->command == Command::help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Report report = line->command == Command::desktop ? checkDesktop(desktopOptions(*line), plovane::platform::systemBundleReader())
                                                          : checkUpdate(line->jobFile);
  const std::string text = line->json ? renderJson(report) : renderText(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  return report.ok() ? 0 : 1;
}
