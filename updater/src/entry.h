#pragma once
// The program's entry point as a function, so that tests can run it on a fake system.

#include "install.h"

namespace plovane::updater {

// Reads and decodes the job file named by the only argument, runs the install transaction on
// `system` and reports the outcome in the result files. Returns the exit status: 0 after a
// completed update, 1 after any failure. Never throws: an unexpected exception is a failure
// like any other, reported with what is known of it.
int runUpdater(int argc, const char* const* argv, InstallSystem& system);

}  // namespace plovane::updater
