// plovane-host-manifest: registers plovane-native-host with the Chromium-family browsers
// (install, uninstall) and finds what keeps a browser from starting it (check).
// Exit status: 0 done / sound, 1 something is wrong, 2 usage error.

#include <cstdio>
#include <string>
#include <vector>

#include "plovane/common/version_option.h"
#include "plovane/manifest/command_line.h"
#include "plovane/manifest/report.h"

namespace {

using namespace plovane::manifest;

constexpr int kUsageError = 2;

int say(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return status;
}

int run(const Options& options) {
  const Os os = currentOs();
  plovane::Result<Roots> roots = rootsFromEnvironment();
  if (!roots && !options.profileRoot) return say("plovane-host-manifest: " + roots.error().message + "\n", 1);
  Roots where = roots ? *roots : Roots{};
  where.profile = options.profileRoot;
  const Scope scope = options.system ? Scope::system : Scope::user;

  switch (options.command) {
    case Command::install: {
      plovane::Result<std::string> host = resolveHostForInstall(options.host.value_or(hostBesideThisProgram()));
      if (!host) return say("plovane-host-manifest: " + host.error().message + "\n", kUsageError);
      const Outcome outcome = install({{os, scope, where, options.browsers}, options.name, *host, options.extensionIds});
      return say(formatOutcome(outcome), outcome.exitStatus);
    }
    case Command::uninstall: {
      const std::string host = absoluteHostPath(options.host.value_or(hostBesideThisProgram()));
      const Outcome outcome = uninstall({{os, scope, where, options.browsers}, options.name, host});
      return say(formatOutcome(outcome), outcome.exitStatus);
    }
    case Command::check: {
      ProcessHostProbe probe(kProbeTimeout);
      const CheckReport report = check({os, where, options.name, options.extensionIds}, probe);
      return say(options.json ? formatCheckJson(report) : formatCheck(report), report.sound ? 0 : 1);
    }
    case Command::help: break;
  }
  return say(kUsage, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (plovane::isVersionRequest(argc, argv)) return plovane::printVersion("plovane-host-manifest");
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  plovane::Result<Options> options = parseCommandLine(arguments, currentOs());
  if (!options) return say("plovane-host-manifest: " + options.error().message + "\n", kUsageError);
  return run(*options);
}
