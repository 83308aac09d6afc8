// plovane-open: opens an application bundle as the system's opener does, for this platform.
//   plovane-open [-g] BUNDLE.app [--args ARG...]
//   plovane-open --help | --version
// Reads Contents/Info.plist for CFBundleExecutable and starts Contents/MacOS/<that> with the
// arguments after "--args", in a new session, with its standard streams on the null device.
// Exits 0 once the program has started; otherwise 1 with a one-line reason on stderr.

#include <cstdio>
#include <string>
#include <vector>

#include "plovane/common/version_option.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/process.h"

namespace {

constexpr const char* kUsage = "usage: plovane-open [-g] BUNDLE.app [--args ARG...]";

int fail(const std::string& reason) {
  std::fprintf(stderr, "plovane-open: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plovane::platform;
  if (plovane::isVersionRequest(argc, argv)) return plovane::printVersion("plovane-open");
  if (argc == 2 && std::string(argv[1]) == "--help") return std::printf("%s\n", kUsage) > 0 ? 0 : 1;
  std::string bundlePath;
  std::vector<std::string> forwarded;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--args") {
      forwarded.assign(argv + i + 1, argv + argc);
      break;
    }
    if (argument == "-g") continue;  // nothing is brought to the front here anyway
    if (!argument.empty() && argument[0] == '-') return fail("unknown option " + argument);
    if (!bundlePath.empty()) return fail("more than one bundle given");
    bundlePath = argument;
  }
  if (bundlePath.empty()) return fail(kUsage);

  auto bundle = Bundle::open(bundlePath);
  if (!bundle) return fail("not a bundle: " + bundlePath);
  auto executable = bundle->executablePath();
  if (!executable) return fail("no CFBundleExecutable in " + bundlePath + "/Contents/Info.plist");

  SpawnRequest request;
  request.program = executable->string();
  request.arguments = forwarded;
  request.newSession = NewSession::yes;
  auto started = spawnProcess(request);
  if (!started) return fail("cannot start " + request.program + ": " + started.error().message);
  return 0;
}
