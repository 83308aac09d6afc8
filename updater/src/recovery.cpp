#include "install_steps.h"
#include "patterns.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDidNotStart = "Updated application did not start";

void rollBackInterruptedTrial(const InstallPaths& paths, InstallSystem& system,
                              const TrialRecord& trial, InstallNotes& notes) {
  // Names are only ever made of a nonce that passed the job check.
  if (!isNonce(trial.nonce)) {
    (void)system.clearTrial();
    return;
  }
  const fs::path backup = paths.appFolder / InstallPaths::backupName(trial.nonce);
  const fs::path copy = paths.appFolder / InstallPaths::privateCopyName(trial.nonce);
  const fs::path failed = paths.appFolder / InstallPaths::failedName(trial.nonce);
  bool settled = system.identity(paths.app) == trial.oldBundle;
  // The bundle that was installed before the trial is found by its identity, at either
  // name a kill can leave it under.
  for (const fs::path& setAside : {backup, copy}) {
    if (settled || system.identity(setAside) != trial.oldBundle) continue;
    if (system.exists(paths.app)) {
      settled = putBack(system, paths, setAside, failed);
    } else {
      settled = system.rename(setAside, paths.app) == 0;
      (void)system.syncFolder(paths.appFolder);
    }
    if (settled) notes.restored = setAside.filename().string();
  }
  // Whatever the killed run had copied is of no use now.
  if (settled && system.identity(copy) != trial.oldBundle) system.removeAll(copy);
  // The interrupted update failed: its own result files say so.
  Job interrupted;
  interrupted.version = trial.version;
  const Document document = failureDocument(interrupted, invalid(kDidNotStart));
  (void)system.write(document, trial.job + "/result.json");
  (void)system.write(document, trial.resultFile);
  // Kept while the old bundle is still out of place, so that the next run tries again.
  if (settled) (void)system.clearTrial();
}

void restoreSetAside(const Job& job, const InstallPaths& paths, InstallSystem& system,
                     InstallNotes& notes) {
  std::vector<fs::path> whole;
  for (const std::string& name : system.setAsideBundles()) {
    const fs::path bundle = paths.appFolder / name;
    if (system.verifyAnyVersion(bundle, job.team)) whole.push_back(bundle);
  }
  // Only one can be the application that went missing.
  if (whole.size() != 1) return;
  if (system.rename(whole.front(), paths.app) != 0) return;
  (void)system.syncFolder(paths.appFolder);
  notes.restored = whole.front().filename().string();
}

}  // namespace

void recoverEarlierRuns(const Job& job, const InstallPaths& paths, InstallSystem& system,
                        InstallNotes& notes) {
  if (std::optional<TrialRecord> trial = system.pendingTrial())
    rollBackInterruptedTrial(paths, system, *trial, notes);
  if (!system.exists(paths.app)) restoreSetAside(job, paths, system, notes);
}

}  // namespace plovane::updater
