#pragma once
// Finding and starting the desktop application.

#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/platform/process.h"

namespace plovane::host {

inline constexpr const char* kNoExecutableMessage = "desktop executable not found";
// Directories examined, from the host's own upwards, when looking for the enclosing bundle.
inline constexpr int kMaxBundleSearchLevels = 6;

// The program to start: PLOVANE_APP_PATH (trimmed) when it names an existing path, else the
// nearest directory ending in ".app" among the 6 that enclose the host's own executable;
// empty when there is none.
std::string findAppExecutable();

// The same search with its inputs given: the setting's value, the host's executable path as
// it was started, and the working directory at start (empty when there was none).
std::string findAppExecutableFrom(std::string_view appPathSetting, std::string_view executablePath,
                                  std::string_view startDirectory);

// Starts the desktop application with "--from-host": a bundle through the opener (-g, --args),
// anything else directly in a new session. Standard streams on the null device, environment and
// working directory inherited, never waited for. Fails only when nothing could be started.
Status launchDesktop();

// The start request launchDesktop makes for `path` (a result of findAppExecutable).
platform::SpawnRequest desktopStartRequest(const std::string& path);

// Marks `request` so that the new process leads a session of its own, detached from the
// browser's process group and terminal.
void prepareDetached(platform::SpawnRequest& request);

}  // namespace plovane::host
