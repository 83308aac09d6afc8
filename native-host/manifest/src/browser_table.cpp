/*
 * Turns the rows of browsers.inc into the actual folders that hold host manifests.
 * rootsFromEnvironment first works out the home and configuration folders; placesFor then joins
 * each row that matches the system and scope to its root, or gives a single place under the
 * profile root if one is set. The table is constant, so only the environment and the arguments
 * change the result.
 */
#include "plovane/manifest/browser_table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "plovane/platform/home_directory.h"

namespace plovane::manifest {

namespace {

constexpr BrowserRow kRows[] = {
#include "browsers.inc"
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string joinPath(const std::string& base, std::string_view relative) {
  // An empty base leaves the relative path as it is, and "/" joined with "etc" gives "/etc", not
  // "//etc".
  if (base.empty() || base.back() == '/') return base + std::string(relative);
  return base + "/" + std::string(relative);
}

const std::string& rootFolder(Root root, const Roots& roots) {
  switch (root) {
    case Root::home: return roots.home;
    case Root::config: return roots.config;
    case Root::system: break;
  }
  return roots.system;
}

}  // namespace

std::span<const BrowserRow> browserTable() { return kRows; }

Os currentOs() {
#ifdef __APPLE__
  return Os::macos;
#else
  return Os::gnuLinux;
#endif
}

Result<Roots> rootsFromEnvironment() {
  Roots roots;
  roots.home = platform::homeFromEnvironment();
  if (roots.home.empty()) return Error::fixed("no home folder: HOME is not an absolute path and the user database has none");
  const std::string config = environment("XDG_CONFIG_HOME");
  // The XDG specification has relative values ignored, so with the home /home/u an XDG_CONFIG_HOME
  // of "conf" gives /home/u/.config.
  roots.config = !config.empty() && config.front() == '/' ? config : joinPath(roots.home, ".config");
  return roots;
}

std::vector<Place> placesFor(Os os, Scope scope, const Roots& roots) {
  std::vector<Place> places;
  // In the user scope a profile root replaces the whole table; in the system scope it has no
  // effect.
  if (roots.profile && scope == Scope::user) {
    places.push_back({std::string(kProfileBrowser), Scope::user,
                      joinPath(*roots.profile, "NativeMessagingHosts"), *roots.profile, Sandbox::none,
                      *roots.profile});
    return places;
  }
  for (const BrowserRow& row : kRows) {
    if (row.os != os || row.scope != scope) continue;
    const std::string& base = rootFolder(row.root, roots);
    places.push_back({std::string(row.browser), row.scope, joinPath(base, row.folder),
                      joinPath(base, row.installedWhen), row.sandbox, base});
  }
  return places;
}

std::vector<std::string> browserNames(Os os) {
  std::vector<std::string> names;
  for (const BrowserRow& row : kRows) {
    // Several rows may carry the same browser; its name is listed once, where it first appears.
    if (row.os == os && std::find(names.begin(), names.end(), row.browser) == names.end())
      names.emplace_back(row.browser);
  }
  return names;
}

std::string_view scopeName(Scope scope) { return scope == Scope::user ? "user" : "system"; }

}  // namespace plovane::manifest
