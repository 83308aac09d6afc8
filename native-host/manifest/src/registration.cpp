#include "plovane/manifest/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "plovane/common/file_io.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/manifest/path_trust.h"

namespace plovane::manifest {

namespace {

constexpr mode_t kManifestMode = 0644;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string manifestFile(const Place& place, const std::string& name) {
  return place.folder + "/" + name + ".json";
}

bool named(const Where& where, const std::string& browser) {
  return std::find(where.browsers.begin(), where.browsers.end(), browser) != where.browsers.end();
}

// The places a command works on: the named browsers', else those for which `keep` holds.
template <typename Keep>
std::vector<Place> selectPlaces(const Where& where, Keep keep) {
  std::vector<Place> selected;
  for (Place& place : placesFor(where.os, where.scope, where.roots)) {
    const bool wanted = where.browsers.empty() ? keep(place)
                        : where.roots.profile ? true
                                              : named(where, place.browser);
    if (wanted) selected.push_back(std::move(place));
  }
  return selected;
}

// Without the rights to write a system folder the user gets this rather than a bare EACCES.
std::optional<std::string> missingRights(const std::string& folder) {
  std::filesystem::path existing(folder);
  while (!exists(existing.string()) && existing.has_parent_path() && existing != existing.parent_path())
    existing = existing.parent_path();
  if (::access(existing.c_str(), W_OK) == 0) return std::nullopt;
  return "no rights to write " + existing.string() + ": system-wide folders need an administrator";
}

// As root, a folder that another user could change (their home, a link they planted) could
// send the write anywhere, and a folder root makes in their home would stop their own install.
std::optional<std::string> rootRefusal(const Place& place) {
  if (::geteuid() != 0) return std::nullopt;
  std::optional<std::string> why = whyRootMustNotWrite(place.root, place.folder);
  if (!why) return std::nullopt;
  return "as root the tool writes only through folders that no other user can change: " + *why +
         "; run it as the user whose folder it is";
}

// Browsers whose program is installed system-wide: they read the per-user folders too.
std::vector<std::string> browsersInstalledSystemWide(const Where& where) {
  std::vector<std::string> browsers;
  for (const Place& place : placesFor(where.os, Scope::system, where.roots))
    if (exists(place.installedWhen)) browsers.push_back(place.browser);
  return browsers;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Action writeOne(const Place& place, const InstallRequest& request, const std::string& text) {
  const std::string file = manifestFile(place, request.name);
  if (std::optional<std::string> refused = rootRefusal(place)) return {Action::Kind::failed, place.browser, file, *refused};
  if (request.where.scope == Scope::system) {
    if (std::optional<std::string> refused = missingRights(place.folder))
      return {Action::Kind::failed, place.browser, file, *refused};
  }
  std::error_code error;
  std::filesystem::create_directories(place.folder, error);
  if (error) return {Action::Kind::failed, place.browser, file, "cannot make the folder: " + error.message()};
  if (Result<std::string> old = readWholeFile(file, kMaxManifestBytes); old && *old == text)
    return {Action::Kind::unchanged, place.browser, file, {}};
  if (Status written = writeFileAtomically(file, text, kManifestMode); !written)
    return {Action::Kind::failed, place.browser, file, written.error().message};
  return {Action::Kind::written, place.browser, file, {}};
}

}  // namespace

Outcome install(const InstallRequest& request) {
  Outcome outcome;
  const std::string text = renderManifest({request.name, request.hostPath, request.extensionIds});
  std::vector<std::string> done;
  // A browser is installed for the user when its profile folder is there (it makes that at its
  // first start) or, per user, when its program is installed system-wide.
  const std::vector<std::string> systemWide =
      request.where.scope == Scope::user && !request.where.roots.profile ? browsersInstalledSystemWide(request.where)
                                                                         : std::vector<std::string>{};
  auto installed = [&](const Place& p) {
    return exists(p.installedWhen) || std::find(systemWide.begin(), systemWide.end(), p.browser) != systemWide.end();
  };
  for (const Place& place : selectPlaces(request.where, installed)) {
    // Two rows may share a folder; one write is enough.
    if (std::find(done.begin(), done.end(), place.folder) != done.end()) continue;
    done.push_back(place.folder);
    outcome.actions.push_back(writeOne(place, request, text));
    if (outcome.actions.back().kind == Action::Kind::failed) outcome.exitStatus = 1;
  }
  if (outcome.actions.empty()) {
    outcome.note = request.where.scope == Scope::system
                       ? "no Chromium-family browser is installed system-wide; name one with --browser"
                       : "no Chromium-family browser is installed for this user; name one with --browser";
    outcome.exitStatus = 1;
  }
  return outcome;
}

Outcome uninstall(const UninstallRequest& request) {
  Outcome outcome;
  for (const Place& place : selectPlaces(request.where, [](const Place&) { return true; })) {
    const std::string file = manifestFile(place, request.name);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;
    if (std::optional<std::string> refused = rootRefusal(place)) {
      outcome.actions.push_back({Action::Kind::failed, place.browser, file, *refused});
      outcome.exitStatus = 1;
      continue;
    }
    const Result<std::string> text = readWholeFile(file, kMaxManifestBytes);
    const std::optional<boost::json::value> manifest = text ? parseManifest(*text) : std::nullopt;
    const boost::json::value* path =
        manifest && manifest->is_object() ? manifest->as_object().if_contains("path") : nullptr;
    if (!path || !path->is_string()) {
      outcome.actions.push_back({Action::Kind::leftAlone, place.browser, file, "it names no host"});
      continue;
    }
    const std::string named(path->as_string());
    if (!sameFile(named, request.hostPath)) {
      outcome.actions.push_back({Action::Kind::leftAlone, place.browser, file, "it names another host: " + named});
      continue;
    }
    if (::unlink(file.c_str()) != 0) {
      outcome.actions.push_back({Action::Kind::failed, place.browser, file, std::generic_category().message(errno)});
      outcome.exitStatus = 1;
      continue;
    }
    outcome.actions.push_back({Action::Kind::removed, place.browser, file, {}});
  }
  if (outcome.actions.empty()) outcome.note = "no manifest named " + request.name + ".json was found";
  return outcome;
}

namespace {

// The place's own findings, and the host to start when its manifest has none.
PlaceReport checkPlace(const Place& place, const CheckRequest& request, std::optional<ProbeRequest>& toProbe) {
  PlaceReport report{place, exists(place.installedWhen), false, {}, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  const std::string file = manifestFile(place, request.name);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return report;
  report.manifestPresent = true;
  const Result<std::string> text = readWholeFile(file, kMaxManifestBytes);
  if (!text) {
    report.findings.push_back({Fault::unreadable, text.error().message});
    return report;
  }
  ManifestFacts facts = checkManifest(request.name, *text, request.expectedIds);
  report.findings = std::move(facts.findings);
  if (place.sandbox == Sandbox::flatpak) {
    report.findings.push_back({Fault::sandboxed, {}});
    return report;
  }
  if (!report.findings.empty() || !facts.origin) return report;
  report.hostPath = facts.hostPath;
  // Only what no other user could have changed is started: the manifest decides what runs.
  if (std::optional<std::string> manifestRisk = whyOthersCouldChange(file)) {
    report.notProbed = "the manifest could have been changed by another user: " + *manifestRisk;
  } else if (std::optional<std::string> hostRisk = whyOthersCouldChange(facts.hostPath)) {
    report.notProbed = "the host could have been changed by another user: " + *hostRisk;
  } else {
    toProbe = ProbeRequest{facts.hostPath, *facts.origin};
  }
  return report;
}

// Starts every host to be probed at once (each distinct one once) and files the outcomes.
void probeAll(std::vector<PlaceReport>& places, const std::vector<std::optional<ProbeRequest>>& toProbe,
              HostProbe& probe) {
  std::vector<ProbeRequest> distinct;
  for (const std::optional<ProbeRequest>& request : toProbe)
    if (request && std::find(distinct.begin(), distinct.end(), *request) == distinct.end()) distinct.push_back(*request);
  if (distinct.empty()) return;
  const std::vector<ProbeOutcome> outcomes = probe.pingAll(distinct);
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!toProbe[i]) continue;
    const auto at = std::find(distinct.begin(), distinct.end(), *toProbe[i]) - distinct.begin();
    places[i].host = outcomes.at(static_cast<std::size_t>(at));
    if (places[i].host->kind == ProbeOutcome::Kind::noAnswer)
      places[i].findings.push_back({Fault::hostNoAnswer, places[i].host->detail});
  }
}

}  // namespace

std::vector<std::string> registeredHosts(const CheckRequest& request) {
  std::vector<std::string> hosts;
  for (Scope scope : {Scope::user, Scope::system}) {
    if (scope == Scope::user && request.folders == CheckRequest::Folders::systemWideOnly) continue;
    for (const Place& place : placesFor(request.os, scope, request.roots)) {
      const Result<std::string> text = readWholeFile(manifestFile(place, request.name), kMaxManifestBytes);
      if (!text) continue;
      const ManifestFacts facts = checkManifest(request.name, *text, request.expectedIds);
      if (!facts.findings.empty() || std::find(hosts.begin(), hosts.end(), facts.hostPath) != hosts.end()) continue;
      hosts.push_back(facts.hostPath);
    }
  }
  return hosts;
}

void lookAtApplications(CheckReport& report, std::string_view appPathSetting, platform::BundleReader& bundles) {
  for (PlaceReport& place : report.places) {
    if (place.hostPath.empty() || !place.findings.empty()) continue;
    place.application = host::diagnosis::viewHostApplication(appPathSetting, place.hostPath);
    if (const auto bridge = host::diagnosis::bridgeBesideHost(place.hostPath); !bridge.empty())
      place.bridgeApplication = host::diagnosis::viewBridgeApplication(bridge, bundles);
  }
}

CheckReport check(const CheckRequest& request, HostProbe& probe) {
  CheckReport report{request.name, {}, true};
  // The browser's order: its per-user folder (or the profile's), then the system-wide ones,
  // which a browser started with its own profile folder reads too.
  std::vector<std::optional<ProbeRequest>> toProbe;
  for (Scope scope : {Scope::user, Scope::system}) {
    if (scope == Scope::user && request.folders == CheckRequest::Folders::systemWideOnly) continue;
    for (const Place& place : placesFor(request.os, scope, request.roots)) {
      toProbe.emplace_back();
      report.places.push_back(checkPlace(place, request, toProbe.back()));
    }
  }
  probeAll(report.places, toProbe, probe);
  // A browser counts as installed when any of its places says so; it needs a manifest in one
  // of them, and every manifest it would read must be sound. A profile folder stands for one
  // browser that reads the profile's folder and every system-wide one.
  auto browserOf = [&](const PlaceReport& place) {
    return request.roots.profile ? std::string(kProfileBrowser) : place.place.browser;
  };
  auto countsAsInstalled = [&](const PlaceReport& place) {
    return place.installed && (!request.roots.profile || place.place.scope == Scope::user);
  };
  std::map<std::string, bool> hasManifest;
  std::map<std::string, bool> installed;
  for (const PlaceReport& place : report.places) {
    hasManifest[browserOf(place)] = hasManifest[browserOf(place)] || place.manifestPresent;
    installed[browserOf(place)] = installed[browserOf(place)] || countsAsInstalled(place);
  }
  // The folder the browser reads first, when it holds a sound manifest.
  std::map<std::string, std::string> soundFirst;
  for (const PlaceReport& place : report.places)
    if (place.place.scope == Scope::user && place.manifestPresent && place.findings.empty())
      soundFirst.emplace(browserOf(place), place.place.folder);
  for (PlaceReport& place : report.places) {
    if (countsAsInstalled(place) && !hasManifest[browserOf(place)]) place.findings.push_back({Fault::noManifest, {}});
    if (place.place.scope == Scope::system && !place.findings.empty()) {
      if (auto first = soundFirst.find(browserOf(place)); first != soundFirst.end()) {
        place.shadowedBy = first->second;
        continue;
      }
    }
    if (installed[browserOf(place)] && !place.findings.empty()) report.sound = false;
  }
  report.anyInstalled = std::any_of(installed.begin(), installed.end(), [](const auto& b) { return b.second; });
  if (!report.anyInstalled) report.sound = false;
  return report;
}

}  // namespace plovane::manifest
