#pragma once
// Explains an update job the way the updater would see it on this machine, changing nothing.

#include <string>

#include "check.h"

namespace plovane::doctor {

// A failed contract check means the job would fail before the ready file.
Report checkUpdate(const std::string& jobFile);

}  // namespace plovane::doctor
