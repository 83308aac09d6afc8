#pragma once
// The three commands: write the manifest into the browsers' folders, remove it, check it.

#include <optional>
#include <string>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/host/diagnosis/app_view.h"
#include "plovane/manifest/browser_table.h"
#include "plovane/manifest/host_probe.h"
#include "plovane/manifest/manifest_check.h"
#include "plovane/platform/bundle_reader.h"

namespace plovane::manifest {

// Manifests are small; a larger file is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct Where {
  Os os;
  Scope scope = Scope::user;
  Roots roots;
  std::vector<std::string> browsers;  // named with --browser: their folders are created
};

struct Action {
  enum class Kind { written, unchanged, removed, leftAlone, failed };
  Kind kind;
  std::string browser;
  std::string file;
  std::string detail;
};

struct Outcome {
  std::vector<Action> actions;
  std::string note;  // said when there was nothing to do
  int exitStatus = 0;
};

struct InstallRequest {
  Where where;
  std::string name;
  std::string hostPath;  // absolute and canonical
  std::vector<std::string> extensionIds;
};

// Writes <name>.json into the folder of every installed browser (or of each named one),
// atomically, mode 0644; a file that already holds the same text is left as it is.
Outcome install(const InstallRequest& request);

struct UninstallRequest {
  Where where;
  std::string name;
  std::string hostPath;
};

// Removes <name>.json from the folders of the scope (or of the named browsers) where its
// `path` names the host at `hostPath`; leaves every other file.
Outcome uninstall(const UninstallRequest& request);

struct CheckRequest {
  Os os;
  Roots roots;
  std::string name;
  std::vector<std::string> expectedIds;  // each must be admitted
  // systemWideOnly: an administrator's check of a system-wide install (--system).
  enum class Folders { everyScope, systemWideOnly } folders = Folders::everyScope;
};

struct PlaceReport {
  Place place;
  bool installed = false;
  bool manifestPresent = false;
  std::vector<Finding> findings;
  std::optional<ProbeOutcome> host;        // set when the host was started
  std::optional<std::string> notProbed;    // why a host without faults was not started
  // A system-wide place whose faults do not count: the browser finds a sound manifest in this
  // folder (its per-user or profile one) first and starts the host from there.
  std::optional<std::string> shadowedBy;
  std::string hostPath;  // the host a manifest without faults names
  // What that host would start when the desktop application is not running, and what the
  // Safari bridge inside that bundle would open (lookAtApplications).
  std::optional<host::diagnosis::AppView> application;
  std::optional<Result<host::diagnosis::AppView>> bridgeApplication;
};

struct CheckReport {
  std::string name;
  std::vector<PlaceReport> places;
  bool anyInstalled = false;
  bool sound = true;  // some browser is installed, and each has a registration without faults
};

// The hosts that the manifests of `request`'s folders name, each once, in the browsers' order:
// what a browser would start. Manifests with faults are left out; nothing is started.
std::vector<std::string> registeredHosts(const CheckRequest& request);

// One report per folder of both scopes, or of the system-wide one only (the profile folder in place of the per-user ones with
// roots.profile), in the browser's order. The host is started only from a manifest without
// faults, as the browser would, and only when neither the manifest nor the host could have been
// changed by another user; all hosts are probed at once.
CheckReport check(const CheckRequest& request, HostProbe& probe);

// Fills in, for every place whose manifest names a host without faults, the application that
// host starts when `appPathSetting` is its PLOVANE_APP_PATH, and the application the Safari
// bridge shipped in that bundle opens. Looked at, never started.
void lookAtApplications(CheckReport& report, std::string_view appPathSetting, platform::BundleReader& bundles);

}  // namespace plovane::manifest
