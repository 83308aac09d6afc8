#pragma once
// "--version" for the command-line tools: one line on standard output, "<program> <version>".

#include <cstdio>
#include <string_view>

#include "plovane/version.h"

namespace plovane {

// True when the whole command line is "<program> --version".
inline bool isVersionRequest(int argc, char** argv) {
  return argc == 2 && std::string_view(argv[1]) == "--version";
}

// Prints the version line; the exit status to end with (1 when standard output took nothing).
inline int printVersion(std::string_view program) {
  const bool written = std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(),
                                   PLOVANE_VERSION) > 0;
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace plovane
