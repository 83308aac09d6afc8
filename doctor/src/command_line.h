#pragma once
// plovane-doctor's command line.

#include <optional>
#include <string>
#include <vector>

#include "plovane/common/result.h"

namespace plovane::doctor {

enum class Command { help, desktop, update };

struct CommandLine {
  Command command = Command::help;
  bool json = false;
  std::optional<std::string> dataDir;    // desktop
  std::optional<std::string> host;       // desktop
  std::optional<std::string> extension;  // desktop
  std::string jobFile;                 // update
};

// Parses the arguments after the program name; the error is one line for standard error.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace plovane::doctor
