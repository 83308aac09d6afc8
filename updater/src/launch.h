#pragma once
// Starts the desktop application from a bundle as a direct child of the updater.

#include <filesystem>
#include <string>
#include <vector>

#include "plovane/common/result.h"
#include "plovane/platform/process.h"

namespace plovane::updater {

// Starts <bundle>/Contents/MacOS/Plovane with `arguments` (one element each, no shell), the
// updater's environment without ELECTRON_RUN_AS_NODE, the bundle's parent folder as working
// directory, standard output and error on the null device and standard input inherited.
// Does not wait. A start failure is the platform's error naming the executable.
Result<platform::ChildProcess> launch(const std::filesystem::path& bundle,
                                      const std::vector<std::string>& arguments);

}  // namespace plovane::updater
