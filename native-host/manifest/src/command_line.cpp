/*
 * Turns the arguments into Options and works out the path of the host program. Parsing checks each
 * option against one table of what each command accepts, and stops at the first mistake with an
 * error that holds the text to show. The path functions serve the step after parsing:
 * resolveHostForInstall insists on an executable regular file, absoluteHostPath also takes a path
 * that no longer exists, and hostBesideThisProgram gives a path to fall back on when none was
 * named.
 */
#include "plovane/manifest/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "plovane/common/utf8.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/platform/executable_path.h"

namespace plovane::manifest {

const char* const kUsage =
    "usage: plovane-host-manifest install [--extension-id ID ...] [--host PATH]\n"
    "                                     [--name NAME] [--browser B ...] [--system] [--profile-root DIR]\n"
    "       plovane-host-manifest uninstall [--name NAME] [--host PATH] [--browser B ...] [--system]\n"
    "                                       [--profile-root DIR]\n"
    "       plovane-host-manifest check [--name NAME] [--extension-id ID ...] [--json] [--system]\n"
    "                                   [--profile-root DIR]\n"
    "       plovane-host-manifest --version | --help\n";

namespace {

// One option: whether the parser must find a value for it, and which of the three commands accept
// it.
struct OptionRule {
  std::string_view option;
  bool takesValue;
  bool install, uninstall, check;
};

// A new row also needs a branch in parseCommandLine; without one the option would be accepted and
// then ignored.
constexpr OptionRule kOptions[] = {
    {"--extension-id", true, true, false, true},
    {"--host", true, true, true, false},
    {"--name", true, true, true, true},
    {"--browser", true, true, true, false},
    {"--system", false, true, true, true},
    {"--json", false, false, false, true},
    {"--profile-root", true, true, true, true},
};

// Any command other than install and uninstall is treated as check. Help does not get this far,
// because parseCommandLine returns before it looks at options.
bool appliesTo(const OptionRule& rule, Command command) {
  return command == Command::install ? rule.install : command == Command::uninstall ? rule.uninstall : rule.check;
}

std::string_view commandName(Command command) {
  return command == Command::install ? "install" : command == Command::uninstall ? "uninstall" : "check";
}

Error usage(std::string text) { return Error::fixed(std::move(text)); }

}  // namespace

Result<Options> parseCommandLine(std::span<const std::string> arguments, Os os) {
  Options options;
  options.name = std::string(kDefaultHostName);
  if (arguments.empty()) return usage("no command: install, uninstall or check (--help lists the options)");
  // Help is recognised only as the first argument; later on, --help is looked up in the table like
  // any option and refused as unknown.
  if (arguments[0] == "--help" || arguments[0] == "-h") return options;
  if (arguments[0] == "install") options.command = Command::install;
  else if (arguments[0] == "uninstall") options.command = Command::uninstall;
  else if (arguments[0] == "check") options.command = Command::check;
  else return usage("unknown command: " + arguments[0] + " (install, uninstall or check)");

  const std::vector<std::string> known = browserNames(os);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Cuts at the first '=', so "--host=/a=b" gives the option --host and the value "/a=b".
    // Without '=' the search gives npos and the whole argument is the option.
    std::string_view option = argument.substr(0, argument.find('='));
    const auto* rule = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const OptionRule& r) { return r.option == option; });
    if (rule == std::end(kOptions)) return usage("unknown option: " + std::string(argument));
    if (!appliesTo(*rule, options.command))
      return usage("option " + std::string(option) + " does not apply to " + std::string(commandName(options.command)));
    std::string value;
    if (rule->takesValue) {
      // The value is either what follows '=' or the next argument, which ++i then keeps the loop
      // from reading as an option, even if it starts with dashes. "--host=" gives an empty value
      // here, so the branches below have to refuse empty values themselves.
      if (option.size() < argument.size()) value = std::string(argument.substr(option.size() + 1));
      else if (i + 1 < arguments.size()) value = arguments[++i];
      else return usage("option " + std::string(option) + " needs a value");
    } else if (option.size() < argument.size()) {
      return usage("option " + std::string(option) + " takes no value");
    }

    // Repeated --extension-id and --browser options add up, duplicates included; for --host,
    // --name and --profile-root the last one wins.
    if (option == "--extension-id") {
      if (!isExtensionId(value))
        return usage("invalid extension identifier: " + value + " (32 letters a to p expected)");
      options.extensionIds.push_back(value);
    } else if (option == "--host") {
      if (value.empty()) return usage("option --host needs a value");
      options.host = value;
    } else if (option == "--name") {
      if (!isHostName(value))
        return usage("invalid host name: " + value + " (a-z, 0-9 and _ in parts separated by dots expected)");
      options.name = value;
    } else if (option == "--browser") {
      if (std::find(known.begin(), known.end(), value) == known.end()) {
        std::string list;
        for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
        return usage("unknown browser: " + value + " (known here: " + list + ")");
      }
      options.browsers.push_back(value);
    } else if (option == "--system") {
      options.system = true;
    } else if (option == "--json") {
      options.json = true;
    } else if (option == "--profile-root") {
      if (value.empty() || value.front() != '/') return usage("invalid profile root: " + value + " (an absolute path expected)");
      options.profileRoot = value;
    }
  }
  // Tested after the loop because the two options can come in either order. placesFor would ignore
  // the profile root in the system scope.
  if (options.system && options.profileRoot) return usage("--system and --profile-root do not go together");
  return options;
}

// The tests run from general to specific, so the error names the first thing wrong. stat and
// access follow symbolic links, so a link to an executable file passes.
Result<std::string> resolveHostForInstall(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return usage("host not found: " + path);
  if (!S_ISREG(info.st_mode)) return usage("host is not a regular file: " + path);
  if (::access(path.c_str(), X_OK) != 0) return usage("host is not executable: " + path);
  std::error_code error;
  // Resolves links and relative parts, so the result is an absolute path to the real file and does
  // not depend on the working directory. This can still fail if the file disappears after the
  // tests above.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return usage("host not found: " + path);
  // The manifest is JSON: a path that is not UTF-8 cannot be written into it faithfully.
  if (!isValidUtf8(canonical.string())) return usage("host path is not valid UTF-8: " + canonical.string());
  return canonical.string();
}

std::string absoluteHostPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) return canonical.string();
  // canonical fails when any part of the path is missing. The fallback works on the text alone:
  // /opt/a/../b becomes /opt/b, and links stay unresolved.
  return std::filesystem::absolute(path, error).lexically_normal().string();
}

// Only builds the path, without looking whether the file exists: a program in /opt/p/bin gives
// /opt/p/bin/plovane-native-host.
std::string hostBesideThisProgram() {
  const std::filesystem::path self = platform::resolvedExecutablePath();
  return (self.parent_path() / "plovane-native-host").string();
}

}  // namespace plovane::manifest
