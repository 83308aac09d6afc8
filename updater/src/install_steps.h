#pragma once
// The parts of the install transaction, shared by its files: the location check, the moves
// that put a set-aside bundle back, and the recovery of what an earlier run left.

#include <filesystem>

#include "install.h"

namespace plovane::updater {

// The location rules for the job: invalid("Application directory is not writable") when one
// fails.
Status checkLocations(const Job& job, const InstallPaths& paths, InstallSystem& system);

// Puts the bundle at `setAside` back at the application path, moves the one there to
// `failed` and deletes it: one exchange and a rename, or two renames where no exchange is
// offered. The folder is synced after each move. True when the set-aside bundle is back.
bool putBack(InstallSystem& system, const InstallPaths& paths, const std::filesystem::path& setAside,
             const std::filesystem::path& failed);

// Mends what a killed earlier run left in the application folder: an update on trial is
// rolled back, a set-aside bundle is put back where the application is missing. What was put
// back is told in `notes`.
void recoverEarlierRuns(const Job& job, const InstallPaths& paths, InstallSystem& system,
                        InstallNotes& notes);

}  // namespace plovane::updater
