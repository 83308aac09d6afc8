/*
 * Works out which application bundle each companion would start and turns the findings into two
 * advice checks. The list of hosts, taken from --host or from the browsers' manifests, feeds both:
 * hostApp looks at the application of each host, and bridgeApp uses the hosts to find the Safari
 * extension when none was named. checkBundles gathers the hosts first, then appends notes and
 * checks to the caller's report.
 */
#include "bundle_checks.h"

#include <filesystem>

#include "plovane/common/identifiers.h"
#include "plovane/host/diagnosis/app_view.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/manifest/registration.h"
#include "plovane/safari/containing_app.h"

namespace plovane::doctor {

namespace fs = std::filesystem;
using host::diagnosis::AppView;
using host::diagnosis::describe;

namespace {

constexpr Level kAdvice = Level::advice;

// The hosts the current user's browsers would start, in their order.
std::vector<std::string> registeredHosts() {
  auto roots = manifest::rootsFromEnvironment();
  // Without roots there is nowhere to look for manifests. The empty list is no error here: hostApp
  // and bridgeApp report it as a missing input.
  if (!roots) return {};
  manifest::CheckRequest request{manifest::currentOs(), *roots, std::string(manifest::kDefaultHostName), {}};
  return manifest::registeredHosts(request);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

const char* const kHostAppHint =
    "the host starts this application when a /capture request or launchApp finds Plovane not running: ship "
    "plovane-native-host inside the application bundle (Contents/MacOS) with the application's executable in "
    "place and executable, or unset a PLOVANE_APP_PATH that names something else";

// One verdict covers the whole list. With two hosts of which one has a fault, the check fails, and
// the text still describes both.
Check hostApp(const std::vector<std::string>& hosts, const std::string& appPathSetting) {
  const char* id = "host-app";
  if (hosts.empty())
    return notRun(id, kAdvice, "no browser's manifest names plovane-native-host, and --host was not given",
                  "register the host (plovane-host-manifest install) or name it with --host");
  std::vector<std::string> seen;
  bool ok = true;
  // No early exit at the first fault, so that the report names what each host would start.
  for (const std::string& host : hosts) {
    const AppView view = host::diagnosis::viewHostApplication(appPathSetting, host);
    seen.push_back(host + " starts " + describe(view));
    ok = ok && view.fault.empty();
  }
  return ok ? pass(id, kAdvice, joined(seen)) : fail(id, kAdvice, joined(seen), kHostAppHint);
}

Check bridgeApp(const std::optional<std::string>& given, const std::vector<std::string>& hosts,
                platform::BundleReader& bundles) {
  const char* id = "bridge-app";
  fs::path extension;
  if (given) {
    extension = *given;
  } else {
    // The first host with an extension beside it settles the place; if none has one, the last
    // assignment leaves the path empty and the check is not run.
    for (const std::string& host : hosts)
      if (extension = host::diagnosis::bridgeBesideHost(host); !extension.empty()) break;
    if (extension.empty())
      return notRun(id, kAdvice,
                    "the extension's place is unknown: no bundle encloses the host, and --extension was not given",
                    "name PlovaneSafari.appex with --extension");
  }
  const Result<AppView> view = host::diagnosis::viewBridgeApplication(extension, bundles);
  // An error means that the bridge would find no application to open at all. A fault, handled
  // further down, means that it finds one which cannot be started as it is, so the two cases need
  // different hints.
  if (!view)
    return fail(id, kAdvice, extension.string() + " opens nothing: " + view.error().message,
                "ship PlovaneSafari.appex at " + std::string(safari::kExtensionPlaceInApp) +
                    " of the application bundle: the Safari bridge opens only the application " +
                    std::to_string(safari::kContainingAppLevels) + " levels above its own bundle, and only with the bundle identifier " +
                    std::string(kDesktopBundleIdentifier));
  const std::string seen = extension.string() + " opens " + describe(*view);
  if (view->fault.empty()) return pass(id, kAdvice, seen);
  return fail(id, kAdvice, seen,
              "the Safari bridge opens this application for /capture and /open when Plovane is not running: put "
              "its executable in place and make it executable");
}

}  // namespace

void checkBundles(const BundleOptions& options, platform::BundleReader& bundles, Report& report) {
  // A host given on the command line replaces the manifests' hosts rather than joining them.
  const std::vector<std::string> hosts = options.host ? std::vector<std::string>{*options.host} : registeredHosts();
  if (!options.host && !hosts.empty()) report.notes.push_back("host: as the browsers' manifests name it: " + joined(hosts));
  if (options.appPathSetting) report.notes.push_back("PLOVANE_APP_PATH=" + *options.appPathSetting + " (the host inherits it)");
  // The order of these two calls is the report order that check_ids.h lists.
  report.checks.push_back(hostApp(hosts, options.appPathSetting.value_or("")));
  report.checks.push_back(bridgeApp(options.extension, hosts, bundles));
}

}  // namespace plovane::doctor
