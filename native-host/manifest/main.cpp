// plovane-host-manifest: registers plovane-native-host with the Chromium-family browsers
// (install, uninstall) and finds what keeps a browser from starting it (check).
// Exit status: 0 done / sound, 1 something is wrong, 2 usage error. The report goes to standard
// output; errors go to standard error, one line each.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plovane/common/version_option.h"
#include "plovane/manifest/command_line.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/manifest/report.h"
#include "plovane/manifest/terminal_text.h"
#include "plovane/platform/bundle_reader.h"

namespace {

using namespace plovane::manifest;

constexpr int kUsageError = 2;

// Unlike fail(), this writes the text as it is, so outside text must already be made safe by
// whoever formats it. Handing the status back lets a caller print and return in one statement.
int report(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return status;
}

// The message can quote an argument, so it is escaped before the line end is added: a line break
// inside an argument shows as an escape, and the error stays on one line.
int fail(const std::string& message, int status) {
  const std::string text = "plovane-host-manifest: " + terminalSafe(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return status;
}

int run(const Options& options) {
  const Os os = currentOs();
  plovane::Result<Roots> roots = rootsFromEnvironment();
  // A missing home folder is tolerated only with --profile-root, since placesFor then builds its
  // user-scope place from the profile alone.
  if (!roots && !options.profileRoot) return fail(roots.error().message, 1);
  Roots where = roots ? *roots : Roots{};
  where.profile = options.profileRoot;
  // Only install and uninstall use this scope. Without --system they act on the user scope, while
  // check is asked to look at every scope.
  const Scope scope = options.system ? Scope::system : Scope::user;
  // Without --extension-id: the product's own extensions.
  const std::vector<std::string> extensionIds =
      options.extensionIds.empty() ? productExtensionIds() : options.extensionIds;

  switch (options.command) {
    case Command::install: {
      // A host that cannot be registered counts as a usage error, and install() is not reached.
      plovane::Result<std::string> host = resolveHostForInstall(options.host.value_or(hostBesideThisProgram()));
      if (!host) return fail(host.error().message, kUsageError);
      const Outcome outcome = install({{os, scope, where, options.browsers}, options.name, *host, extensionIds});
      return report(formatOutcome(outcome), outcome.exitStatus);
    }
    case Command::uninstall: {
      // The host may already be gone at this point, so its path is made absolute without requiring
      // that the file exists.
      const std::string host = absoluteHostPath(options.host.value_or(hostBesideThisProgram()));
      const Outcome outcome = uninstall({{os, scope, where, options.browsers}, options.name, host});
      return report(formatOutcome(outcome), outcome.exitStatus);
    }
    case Command::check: {
      ProcessHostProbe probe(kProbeTimeout);
      CheckReport checked =
          check({os, where, options.name, extensionIds,
                 options.system ? CheckRequest::Folders::systemWideOnly : CheckRequest::Folders::everyScope},
                probe);
      // The host that is started inherits this environment, PLOVANE_APP_PATH included.
      const char* appPath = std::getenv("PLOVANE_APP_PATH");
      // An unset variable is passed on as an empty string, so the two cases look alike. The call
      // comes before the report is formatted and before checked.sound decides the exit status.
      lookAtApplications(checked, appPath ? appPath : "", plovane::platform::systemBundleReader());
      return report(options.json ? formatCheckJson(checked) : formatCheck(checked), checked.sound ? 0 : 1);
    }
    case Command::help: break;
  }
  return report(kUsage, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before parsing, because parseCommandLine would reject --version as an unknown
  // command.
  if (plovane::isVersionRequest(argc, argv)) return plovane::printVersion("plovane-host-manifest");
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  plovane::Result<Options> options = parseCommandLine(arguments, currentOs());
  if (!options) return fail(options.error().message, kUsageError);
  return run(*options);
}
