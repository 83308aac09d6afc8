#include "install.h"

#include <cerrno>
#include <csignal>
#include <iterator>

#include "install_steps.h"
#include "plovane/common/identifiers.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnableToPreserve = "Unable to preserve installed application";
constexpr const char* kUnableToInstall = "Unable to install application";
constexpr const char* kDidNotStart = "Updated application did not start";

// Deletes the private copy on every way out of the transaction once it may exist, unless
// the path has come to hold something that must be kept.
class PrivateCopyCleanup {
 public:
  PrivateCopyCleanup(InstallSystem& system, fs::path path)
      : system_(system), path_(std::move(path)) {}
  ~PrivateCopyCleanup() {
    if (armed_) system_.removeAll(path_);
  }
  PrivateCopyCleanup(const PrivateCopyCleanup&) = delete;
  PrivateCopyCleanup& operator=(const PrivateCopyCleanup&) = delete;
  void disarm() { armed_ = false; }

 private:
  InstallSystem& system_;
  fs::path path_;
  bool armed_ = true;
};

class Transaction {
 public:
  Transaction(const Job& job, InstallSystem& system, const InstallTimings& timings,
              InstallNotes& notes)
      : job_(job),
        system_(system),
        clock_(system.clock()),
        timings_(timings),
        paths_(InstallPaths::of(job)),
        notes_(notes) {}

  Status run();

 private:
  Status waitForParentExit();
  // Steps after the parent has gone: copy, swap, trial, commit or rollback.
  Status replace();
  // Puts the private copy at the application path and the installed bundle at the backup
  // path; on failure the application path holds the installed bundle again where it can.
  Status swap(PrivateCopyCleanup& cleanup);
  Status swapByRenames();
  // After the swap: start, health wait, commit. Rolls back on failure.
  Status tryNewApplication();
  Status proveNewApplication(std::unique_ptr<RunningApp>& app);
  void stop(RunningApp& app);
  Status rollback(Error cause);
  // After a rollback that could not put the old bundle back: whatever whole, accepted bundle
  // is at the application path is started, so that the user keeps an application that can
  // take the next update.
  void startWhateverIsInPlace();

  const Job& job_;
  InstallSystem& system_;
  Clock& clock_;
  const InstallTimings& timings_;
  const InstallPaths paths_;
  InstallNotes& notes_;
  // Whether the application path holds the bundle that was installed when the run began.
  bool oldInPlace_ = true;
  TrialRecord trial_;
};

// Lets the update lock go on every way out of the transaction once it is held.
class UpdateLock {
 public:
  explicit UpdateLock(InstallSystem& system) : system_(system) {}
  ~UpdateLock() {
    if (held_) system_.unlockUpdates();
  }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  Status take(const fs::path& appFolder) {
    Status locked = system_.lockUpdates(appFolder);
    held_ = locked.ok();
    return locked;
  }

 private:
  InstallSystem& system_;
  bool held_ = false;
};

Status Transaction::run() {
  if (Status checked = checkJob(job_, system_.ownPid()); !checked) return checked;
  if (Status located = checkLocations(job_, paths_, system_); !located) return located;
  if (Status pinned = system_.pin(paths_); !pinned) return pinned;
  if (Status staged = system_.verify(paths_.staged, job_); !staged) return staged;
  if (!system_.selfIntact()) return invalid("Updater signature rejected");

  // Before the first change: a second updater of the same application stops here.
  UpdateLock lock(system_);
  if (Status locked = lock.take(paths_.appFolder); !locked) return locked;
  // A run that cannot settle what an earlier one left stops before its ready file: nothing is
  // ever installed over a bundle that was never proven.
  if (Status recovered = recoverEarlierRuns(job_, paths_, system_, notes_); !recovered)
    return recovered;
  system_.removeStaleTemporaries(paths_.appFolder);
  system_.removeStaleTemporaries(paths_.jobFolder);
  system_.removeStaleTemporaries(fs::path(job_.resultFile).parent_path());

  if (Status ready = system_.writeEmptyFile(paths_.ready); !ready) return ready;
  system_.reached("ready-written");
  if (Status exited = waitForParentExit(); !exited) return exited;

  Status replaced = replace();
  // The desktop application quit on the ready file: whenever it is still the installed one,
  // it is started again, so that the user is not left without it and it can read the result.
  if (!replaced && oldInPlace_) {
    Result<std::unique_ptr<RunningApp>> restarted = system_.launch(paths_.app, {});
    if (restarted) (*restarted)->release();
  }
  return replaced;
}

Status Transaction::waitForParentExit() {
  const auto deadline = clock_.now() + timings_.parentExitWait;
  while (system_.processAnswers(job_.parentPid) && clock_.now() < deadline)
    clock_.sleepFor(timings_.parentProbeInterval);
  if (system_.processAnswers(job_.parentPid)) return invalid("Download shutdown timed out");
  return {};
}

Status Transaction::replace() {
  if (system_.exists(paths_.privateCopy) || system_.exists(paths_.backup))
    return invalid(kUpdateDestinationExists);

  PrivateCopyCleanup cleanup(system_, paths_.privateCopy);
  system_.reached("before-copy");
  if (Status copied = system_.copyBundle(paths_.staged, paths_.privateCopy); !copied)
    return copied;
  system_.reached("copy-complete");
  if (Status verified = system_.verify(paths_.privateCopy, job_); !verified) return verified;
  if (Status published = system_.publishCopy(paths_.privateCopy); !published) return published;
  // The new bundle must be whole on disk before the old one can be given up: after a power
  // cut its files could otherwise be empty.
  system_.reached("copy-verified");
  if (Status durable = system_.makeDurable(paths_.privateCopy); !durable) return durable;

  // From the swap until the commit or the rollback, a kill must leave enough for the next
  // run to roll the trial back.
  trial_ = {job_.nonce,
            job_.version,
            job_.job,
            job_.resultFile,
            system_.identity(paths_.app).value_or(FileIdentity{}),
            system_.identity(paths_.privateCopy).value_or(FileIdentity{}),
            system_.bundleVersion(paths_.app).value_or(""),
            system_.identity(paths_.jobFolder).value_or(FileIdentity{}),
            system_.identity(fs::path(job_.resultFile).parent_path()).value_or(FileIdentity{})};
  if (Status recorded = system_.recordTrial(trial_); !recorded) return recorded;
  if (Status swapped = swap(cleanup); !swapped) {
    if (oldInPlace_) (void)system_.clearTrial();
    return swapped;
  }
  system_.reached("swapped");
  return tryNewApplication();
}

Status Transaction::swap(PrivateCopyCleanup& cleanup) {
  system_.reached("copy-durable");
  // One exchange puts the new bundle in place and the old one at the private copy's path:
  // the application path never stands empty.
  switch (system_.exchange(paths_.privateCopy, paths_.app)) {
    case Exchange::unsupported: return swapByRenames();
    case Exchange::failed: return invalid(kUnableToPreserve);
    case Exchange::done: break;
  }
  oldInPlace_ = false;
  system_.reached("exchanged");
  // A move that is not known to be on disk fails its step, as a failed move would.
  const bool exchangeDurable = system_.syncFolder(paths_.appFolder) == 0;
  if (exchangeDurable && system_.rename(paths_.privateCopy, paths_.backup) == 0) {
    if (system_.syncFolder(paths_.appFolder) == 0) return {};
    oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed).ok();
    return invalid(kUnableToInstall);
  }
  // The old bundle is still at the private copy's name: exchange back, so the application
  // path holds it again and the private copy's path the new bundle, which the clean-up
  // deletes.
  if (system_.exchange(paths_.privateCopy, paths_.app) == Exchange::done) {
    oldInPlace_ = true;
    (void)system_.syncFolder(paths_.appFolder);
  } else {
    // The private copy's path still holds the old bundle: it must survive the clean-up.
    cleanup.disarm();
  }
  return invalid(exchangeDurable ? kUnableToInstall : kUnableToPreserve);
}

Status Transaction::swapByRenames() {
  if (system_.rename(paths_.app, paths_.backup) != 0) return invalid(kUnableToPreserve);
  oldInPlace_ = false;
  if (system_.syncFolder(paths_.appFolder) != 0) {
    oldInPlace_ = system_.rename(paths_.backup, paths_.app) == 0;
    (void)system_.syncFolder(paths_.appFolder);
    return invalid(kUnableToPreserve);
  }
  system_.reached("old-set-aside");
  if (system_.rename(paths_.privateCopy, paths_.app) != 0) {
    oldInPlace_ = system_.rename(paths_.backup, paths_.app) == 0;
    (void)system_.syncFolder(paths_.appFolder);
    return invalid(kUnableToInstall);
  }
  if (system_.syncFolder(paths_.appFolder) != 0) {
    oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed).ok();
    return invalid(kUnableToInstall);
  }
  return {};
}

Status Transaction::tryNewApplication() {
  std::unique_ptr<RunningApp> app;
  Status proven = [&]() -> Status {
    // The new application is installed but unproven: whatever goes wrong from here, even
    // an unexpected exception, ends in the rollback rather than leaving it in place.
    try {
      return proveNewApplication(app);
    } catch (...) {
      return currentExceptionError();
    }
  }();
  if (!proven) {
    // Ended already, or never started: nothing to stop. Healthy but not committed: it must
    // not run beside the old one that the rollback starts.
    if (app) stop(*app);
    return rollback(proven.error());
  }
  system_.reached("committed");
  system_.removeAll(paths_.backup);
  system_.reached("backup-deleted");
  system_.removeAll(paths_.staged);
  app->release();
  return {};
}

Status Transaction::proveNewApplication(std::unique_ptr<RunningApp>& app) {
  Result<std::unique_ptr<RunningApp>> started =
      system_.launch(paths_.app, {std::string(kUpdatedArgumentPrefix) + job_.nonce});
  if (!started) return started.error();
  app = std::move(*started);
  system_.reached("new-started");

  const auto deadline = clock_.now() + timings_.healthWait;
  for (;;) {
    if (!app->isRunning() || clock_.now() >= deadline) return invalid(kDidNotStart);
    std::optional<std::string> health = system_.readFile(paths_.health);
    if (health && healthFileMatches(*health, job_)) break;
    system_.reached("health-poll");
    clock_.sleepFor(timings_.healthPollInterval);
  }

  system_.reached("healthy");
  // The path must still reach the held folder and the bundle proven there: a folder put in
  // its place meanwhile holds something else, and success would be reported for it.
  if (!system_.stillInPlace(paths_.app)) return platformError(ESTALE, paths_.app);
  // Settled before the success document: a kill after it must find nothing to undo.
  if (Status settled = system_.clearTrial(); !settled) {
    // Perhaps removed but not known to be: the rollback that follows needs it, should it be
    // killed.
    (void)system_.recordTrial(trial_);
    return settled;
  }
  system_.reached("record-settled");
  Document success = successDocument(job_);
  addNotes(success, notes_);
  if (Status written = system_.write(success, job_.resultFile); !written) {
    // The rollback that follows needs the record again, should it be killed.
    (void)system_.recordTrial(trial_);
    return written;
  }
  notes_.committed = true;
  return {};
}

void Transaction::stop(RunningApp& app) {
  if (!app.isRunning()) return;
  app.signal(SIGTERM);
  clock_.sleepFor(timings_.terminateGrace);
  if (app.isRunning()) app.signal(SIGKILL);
}

Status Transaction::rollback(Error cause) {
  oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed).ok();
  // Kept when the rollback stopped early: the next run finishes it.
  if (oldInPlace_) (void)system_.clearTrial();
  else startWhateverIsInPlace();
  return cause;
}

void Transaction::startWhateverIsInPlace() {
  if (!system_.acceptBundle(paths_.app, job_.team, "")) return;
  Result<std::unique_ptr<RunningApp>> started = system_.launch(paths_.app, {});
  if (started) (*started)->release();
}

}  // namespace

void addNotes(Document& document, const InstallNotes& notes) {
  if (notes.restored) document["restored"] = *notes.restored;
}

Status install(const Job& job, InstallSystem& system, const InstallTimings& timings,
               InstallNotes* notes) {
  InstallNotes ignored;
  return Transaction(job, system, timings, notes ? *notes : ignored).run();
}

}  // namespace plovane::updater
