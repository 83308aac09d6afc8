// The version inside a program's file, for tools that must not run the program to learn it
// (the browser and the desktop application start these programs with fixed command lines).
// The section holds the version as NUL-terminated text: ".plovane_version" in an ELF file,
// "__TEXT,__plovane_vers" in a Mach-O file.

#include "plovane/version.h"

#if defined(__APPLE__)
#define PLOVANE_VERSION_SECTION "__TEXT,__plovane_vers"
#else
#define PLOVANE_VERSION_SECTION ".plovane_version"
#endif

namespace {

// Referenced by nothing: "used" keeps it in the file.
[[gnu::used, gnu::section(PLOVANE_VERSION_SECTION)]] const char kEmbeddedVersion[] = PLOVANE_VERSION;

}  // namespace
