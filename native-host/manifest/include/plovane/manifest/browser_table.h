#pragma once
// Where each Chromium-family browser looks for native-messaging host manifests, and how the
// tool tells that the browser is installed. The rows are data (browsers.inc).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plovane/common/result.h"

namespace plovane::manifest {

// gnuLinux, not linux: that is a predefined macro in the GNU language modes.
enum class Os { macos, gnuLinux };
enum class Scope { user, system };
enum class Root { home, config, system };
enum class Sandbox { none, flatpak };

struct BrowserRow {
  std::string_view browser;
  Os os;
  Scope scope;
  Root root;
  std::string_view folder;         // relative to the root; manifests go directly inside
  std::string_view installedWhen;  // relative to the root; exists when the browser is installed
  Sandbox sandbox;
};

std::span<const BrowserRow> browserTable();

// The platform this program was built for.
Os currentOs();

// The folders the rows start from. `profile`, when set, replaces the per-user rows by the one
// folder a browser started with that profile folder (--user-data-dir) reads.
struct Roots {
  std::string home;
  std::string config;
  std::string system = "/";
  std::optional<std::string> profile;
};

// Home: $HOME when absolute, else the user database. Configuration (Linux): $XDG_CONFIG_HOME when it is an
// absolute path, else <home>/.config. Fails only when no home folder can be found.
Result<Roots> rootsFromEnvironment();

// One folder of one browser, with the root applied.
struct Place {
  std::string browser;
  Scope scope;
  std::string folder;
  std::string installedWhen;
  Sandbox sandbox;
  std::string root;  // the folder the row starts from (home, configuration, /, the profile)
};

// Name of the single place that stands for a browser's own profile folder (--profile-root).
inline constexpr std::string_view kProfileBrowser = "profile";

// The places of `os` in `scope`, in table order.
std::vector<Place> placesFor(Os os, Scope scope, const Roots& roots);

// Browser names that have at least one row for `os`.
std::vector<std::string> browserNames(Os os);

std::string_view scopeName(Scope scope);

}  // namespace plovane::manifest
