#include "install_steps.h"
#include "patterns.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDidNotStart = "Updated application did not start";

// The interrupted update as a job, so that its result paths pass the same rules as any job's
// before anything is written there.
Job interruptedJob(const Job& job, const TrialRecord& trial) {
  Job interrupted;
  interrupted.app = job.app;
  interrupted.stagedApp = (fs::path(trial.job) / "stage/Plovane.app").string();
  interrupted.version = trial.version;
  interrupted.team = job.team;
  interrupted.nonce = trial.nonce;
  interrupted.job = trial.job;
  interrupted.resultFile = trial.resultFile;
  return interrupted;
}

// Whether `folder` still reaches the folder it reached when the trial began. Between two runs
// a folder may be removed and its name taken by someone else, a link to anywhere included.
bool stillReaches(InstallSystem& system, const fs::path& folder, const FileIdentity& then) {
  return then == FileIdentity{} || system.identity(folder) == then;
}

// The interrupted update failed: its own result files say so, where the rules allow them and
// the paths still reach the folders they reached on trial.
void reportInterrupted(const Job& interrupted, const TrialRecord& trial, InstallSystem& system) {
  if (!checkLocations(interrupted, InstallPaths::of(interrupted), system)) return;
  const Document document = failureDocument(interrupted, invalid(kDidNotStart));
  if (stillReaches(system, interrupted.job, trial.jobFolder)) {
    (void)system.write(document, jobResultPath(interrupted));
    system.removeStaleTemporaries(interrupted.job);
  }
  if (stillReaches(system, fs::path(interrupted.resultFile).parent_path(), trial.resultFolder))
    (void)system.write(document, interrupted.resultFile);
}

Status settleInterruptedTrial(const Job& job, const InstallPaths& paths, InstallSystem& system,
                              InstallNotes& notes) {
  std::optional<TrialRecord> trial = system.pendingTrial();
  if (!trial) return {};
  // Names are only ever made of a nonce that passed the job check.
  if (!isNonce(trial->nonce)) return system.clearTrial();
  const Job interrupted = interruptedJob(job, *trial);
  const std::optional<FileIdentity> app = system.identity(paths.app);
  if (app == trial->oldBundle) {  // killed before its swap, or after its rollback's moves
    reportInterrupted(interrupted, *trial, system);
    return system.clearTrial();
  }
  // The bundle that was installed before the trial is found by its identity, at either name a
  // kill can leave it under.
  std::optional<fs::path> oldAt;
  for (const fs::path& setAside : {paths.appFolder / InstallPaths::backupName(trial->nonce),
                                   paths.appFolder / InstallPaths::privateCopyName(trial->nonce)})
    if (!oldAt && system.identity(setAside) == trial->oldBundle) oldAt = setAside;
  // Only the bundle on trial is ever rolled back; a record whose bundles are elsewhere (the
  // application reinstalled by hand, the old bundle gone) tells nothing any more.
  const bool namesTrial = trial->newBundle != FileIdentity{};
  if (!oldAt || (app && namesTrial && *app != trial->newBundle)) return system.clearTrial();

  // The old bundle goes back into place only as a bundle that could have been staged.
  Status moved = system.acceptBundle(*oldAt, job.team, trial->oldVersion);
  if (moved && app) {
    moved = putBack(system, paths, *oldAt,
                    paths.appFolder / InstallPaths::failedName(trial->nonce));
  } else if (moved) {
    if (int error = system.rename(*oldAt, paths.app); error != 0)
      moved = platformError(error, *oldAt);
    (void)system.syncFolder(paths.appFolder);
  }
  reportInterrupted(interrupted, *trial, system);
  // Kept when the old bundle is still out of place: this run stops, and the next one tries
  // again.
  if (!moved) return moved;
  notes.restored = oldAt->filename().string();
  return system.clearTrial();
}

// The temporary bundles of ended runs: a partial private copy, a backup after a commit, a
// failed or rejected bundle. Those of this run's nonce stay for its destination test.
void sweepLeftovers(const Job& job, const InstallPaths& paths, InstallSystem& system) {
  // With the application missing, a set-aside bundle may be the only whole copy left.
  if (!system.exists(paths.app)) return;
  for (const std::string& name : system.leftoverBundles()) {
    const fs::path bundle = paths.appFolder / name;
    if (bundle == paths.privateCopy || bundle == paths.backup || bundle == paths.failed) continue;
    system.removeAll(bundle);
  }
  system.reached("swept");
}

}  // namespace

Status recoverEarlierRuns(const Job& job, const InstallPaths& paths, InstallSystem& system,
                          InstallNotes& notes) {
  if (Status settled = settleInterruptedTrial(job, paths, system, notes); !settled) return settled;
  sweepLeftovers(job, paths, system);
  return {};
}

}  // namespace plovane::updater
