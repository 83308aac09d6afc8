#pragma once
// The tool's command line: plovane-host-manifest install|uninstall|check [options].

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/manifest/browser_table.h"

namespace plovane::manifest {

enum class Command { install, uninstall, check, help };

struct Options {
  Command command = Command::help;
  std::vector<std::string> extensionIds;
  std::optional<std::string> host;
  std::string name;
  std::vector<std::string> browsers;
  bool system = false;
  bool json = false;
  std::optional<std::string> profileRoot;
};

// Parses the arguments after the program's name for a build for `os`. A usage error is one
// line naming the input at fault (the tool prints it and ends with status 2); no arguments at
// all are one too.
Result<Options> parseCommandLine(std::span<const std::string> arguments, Os os);

// The host for install: it must exist, be a regular file and be executable, and its path must
// be UTF-8. Returns its absolute, canonical path.
Result<std::string> resolveHostForInstall(const std::string& path);

// The host's absolute path for uninstall, canonical when it still exists.
std::string absoluteHostPath(const std::string& path);

// plovane-native-host in the folder of this program.
std::string hostBesideThisProgram();

extern const char* const kUsage;

}  // namespace plovane::manifest
