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
// offered or the exchange fails; each rename is tried twice. The folder is synced after each
// move. Fails with the error of the move that failed; the application path then still holds
// a whole bundle (the one that was there) wherever a move could put it back.
Status putBack(InstallSystem& system, const InstallPaths& paths,
               const std::filesystem::path& setAside, const std::filesystem::path& failed);

// Mends what earlier runs left in the application folder, under the lock and before this
// run's ready file: an update killed on trial is rolled back when its record is trusted and
// its bundles are where it says, and then the temporary bundles of ended runs are removed.
// Fails, keeping the record, when the trial cannot be settled: this run must not go on.
// What was put back is told in `notes`.
Status recoverEarlierRuns(const Job& job, const InstallPaths& paths, InstallSystem& system,
                          InstallNotes& notes);

}  // namespace plovane::updater
