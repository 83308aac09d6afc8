#include "install.h"

#include <csignal>
#include <iterator>

#include "patterns.h"
#include "plovane/common/identifiers.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppSuffix = "/Plovane.app";
constexpr pid_t kSmallestParentPid = 2;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A path once resolved, with the identities of what exists of it and of its folders.
struct Located {
  fs::path resolved;
  std::optional<FileIdentity> self;
  std::vector<FileIdentity> selfAndFolders;
};

Located locate(const fs::path& path, InstallSystem& system) {
  Located located;
  located.resolved = system.resolved(path).value_or(fs::path(path).lexically_normal());
  located.self = system.identity(located.resolved);
  for (fs::path at = located.resolved;; at = at.parent_path()) {
    if (std::optional<FileIdentity> id = system.identity(at)) located.selfAndFolders.push_back(*id);
    if (at == at.parent_path() || at.empty()) break;
  }
  return located;
}

// Whether `inner` is `outer` or lies inside it: by resolved path, and by identity where
// `outer` exists (which also sees through bind mounts and other second names).
bool within(const Located& inner, const Located& outer) {
  auto innerPart = inner.resolved.begin();
  auto outerPart = outer.resolved.begin();
  while (outerPart != outer.resolved.end() && innerPart != inner.resolved.end() &&
         *innerPart == *outerPart) {
    ++innerPart;
    ++outerPart;
  }
  if (outerPart == outer.resolved.end()) return true;
  if (!outer.self) return false;
  for (const FileIdentity& id : inner.selfAndFolders)
    if (id == *outer.self) return true;
  return false;
}

bool sameLocation(const Located& a, const Located& b) {
  return a.resolved == b.resolved || (a.self && b.self && *a.self == *b.self);
}

// The bundles the transaction moves or deletes.
std::vector<Located> locateBundles(const InstallPaths& paths, InstallSystem& system) {
  return {locate(paths.app, system), locate(paths.staged, system),
          locate(paths.privateCopy, system), locate(paths.backup, system),
          locate(paths.failed, system)};
}

constexpr const char* kNotWritable = "Application directory is not writable";
constexpr const char* kUnableToPreserve = "Unable to preserve installed application";
constexpr const char* kUnableToInstall = "Unable to install application";
constexpr const char* kDidNotStart = "Updated application did not start";

// The location rules: one message for all of them.
Status checkLocations(const Job& job, const InstallPaths& paths, InstallSystem& system) {
  const Error rejected = invalid(kNotWritable);
  // The system truncates a path at a NUL byte, so such a path would not name what the
  // checks below compared.
  if (hasNul(job.app) || hasNul(job.stagedApp) || hasNul(job.job) || hasNul(job.resultFile))
    return rejected;

  // The path exactly as given must already be its own resolved form: no link anywhere on
  // it, and no "." or ".." (a path that only reaches the bundle through them would make the
  // renames of the swap name something else than what was checked).
  std::optional<fs::path> app = system.resolved(job.app);
  if (!app || app->string() != job.app) return rejected;

  std::optional<fs::path> staged = system.resolved(job.stagedApp);
  std::optional<fs::path> expected = system.resolved(fs::path(job.job) / "stage/Plovane.app");
  if (!staged || !expected || *staged != *expected) return rejected;

  // None of the bundles the transaction moves or deletes may be another of them, or lie
  // inside another: a staged bundle that is the installed one would be deleted as "the
  // staged bundle" right after the commit.
  const std::vector<Located> bundles = locateBundles(paths, system);
  for (std::size_t i = 0; i < bundles.size(); ++i)
    for (std::size_t j = 0; j < bundles.size(); ++j)
      if (i != j && within(bundles[i], bundles[j])) return rejected;

  if (Status result = checkResultFile(job, system); !result) return result;

  if (!system.writable(fs::path(job.app).parent_path())) return rejected;
  return {};
}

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

// Puts the bundle at `setAside` back at the application path, moves the one there to
// `failed` and deletes it: one exchange and a rename, or two renames where no exchange is
// offered. The folder is synced after each move. True when the set-aside bundle is back.
bool putBack(InstallSystem& system, const InstallPaths& paths, const fs::path& setAside,
             const fs::path& failed) {
  system.reached("before-rollback");
  switch (system.exchange(paths.app, setAside)) {
    case Exchange::failed:
      return false;  // nothing moved
    case Exchange::unsupported:
      if (!system.rename(paths.app, failed)) return false;
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-set-aside");
      if (!system.rename(setAside, paths.app)) return false;
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-restored");
      system.removeAll(failed);
      break;
    case Exchange::done:
      // The rejected bundle holds the set-aside name until it is renamed.
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-exchanged");
      if (system.rename(setAside, failed)) {
        (void)system.syncFolder(paths.appFolder);
        system.reached("rollback-renamed");
        system.removeAll(failed);
      }
      break;
  }
  system.reached("rollback-cleaned");
  return true;
}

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
  // What a killed earlier run left: an update on trial is rolled back, a set-aside bundle
  // is put back where the application is missing.
  void recoverEarlierRuns();
  void rollBackInterruptedTrial(const TrialRecord& trial);
  void restoreSetAside();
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

  const Job& job_;
  InstallSystem& system_;
  Clock& clock_;
  const InstallTimings& timings_;
  const InstallPaths paths_;
  InstallNotes& notes_;
  // Whether the application path holds the bundle that was installed when the run began.
  bool oldInPlace_ = true;
};

Status Transaction::run() {
  if (Status checked = checkJob(job_, system_.ownPid()); !checked) return checked;
  if (Status located = checkLocations(job_, paths_, system_); !located) return located;
  if (Status pinned = system_.pin(paths_); !pinned) return pinned;
  if (Status staged = system_.verify(paths_.staged, job_); !staged) return staged;
  if (!system_.selfIntact()) return invalid("Updater signature rejected");

  // Before the first change: a second updater of the same application stops here.
  if (Status locked = system_.lockUpdates(paths_.appFolder); !locked) return locked;
  recoverEarlierRuns();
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

void Transaction::recoverEarlierRuns() {
  if (std::optional<TrialRecord> trial = system_.pendingTrial()) rollBackInterruptedTrial(*trial);
  if (!system_.exists(paths_.app)) restoreSetAside();
}

void Transaction::rollBackInterruptedTrial(const TrialRecord& trial) {
  // Names are only ever made of a nonce that passed the job check.
  if (!isNonce(trial.nonce)) {
    (void)system_.clearTrial();
    return;
  }
  const fs::path backup = paths_.appFolder / InstallPaths::backupName(trial.nonce);
  const fs::path copy = paths_.appFolder / InstallPaths::privateCopyName(trial.nonce);
  const fs::path failed = paths_.appFolder / InstallPaths::failedName(trial.nonce);
  bool settled = system_.identity(paths_.app) == trial.oldBundle;
  // The bundle that was installed before the trial is found by its identity, at either
  // name a kill can leave it under.
  for (const fs::path& setAside : {backup, copy}) {
    if (settled || system_.identity(setAside) != trial.oldBundle) continue;
    if (system_.exists(paths_.app)) {
      settled = putBack(system_, paths_, setAside, failed);
    } else {
      settled = system_.rename(setAside, paths_.app);
      (void)system_.syncFolder(paths_.appFolder);
    }
    if (settled) notes_.restored = setAside.filename().string();
  }
  // Whatever the killed run had copied is of no use now.
  if (settled && system_.identity(copy) != trial.oldBundle) system_.removeAll(copy);
  // The interrupted update failed: its own result files say so.
  Job interrupted;
  interrupted.version = trial.version;
  const Document document = failureDocument(interrupted, invalid(kDidNotStart));
  (void)system_.write(document, trial.job + "/result.json");
  (void)system_.write(document, trial.resultFile);
  // Kept while the old bundle is still out of place, so that the next run tries again.
  if (settled) (void)system_.clearTrial();
}

void Transaction::restoreSetAside() {
  std::vector<fs::path> whole;
  for (const std::string& name : system_.setAsideBundles()) {
    const fs::path bundle = paths_.appFolder / name;
    if (system_.verifyAnyVersion(bundle, job_.team)) whole.push_back(bundle);
  }
  // Only one can be the application that went missing.
  if (whole.size() != 1) return;
  if (!system_.rename(whole.front(), paths_.app)) return;
  (void)system_.syncFolder(paths_.appFolder);
  notes_.restored = whole.front().filename().string();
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
    return invalid("Update destination exists");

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
  const TrialRecord trial{job_.nonce, job_.version, job_.job, job_.resultFile,
                          system_.identity(paths_.app).value_or(FileIdentity{})};
  if (Status recorded = system_.recordTrial(trial); !recorded) return recorded;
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
  const bool exchangeDurable = system_.syncFolder(paths_.appFolder);
  if (exchangeDurable && system_.rename(paths_.privateCopy, paths_.backup)) {
    if (system_.syncFolder(paths_.appFolder)) return {};
    oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed);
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
  if (!system_.rename(paths_.app, paths_.backup)) return invalid(kUnableToPreserve);
  oldInPlace_ = false;
  if (!system_.syncFolder(paths_.appFolder)) {
    oldInPlace_ = system_.rename(paths_.backup, paths_.app);
    (void)system_.syncFolder(paths_.appFolder);
    return invalid(kUnableToPreserve);
  }
  system_.reached("old-set-aside");
  if (!system_.rename(paths_.privateCopy, paths_.app)) {
    oldInPlace_ = system_.rename(paths_.backup, paths_.app);
    (void)system_.syncFolder(paths_.appFolder);
    return invalid(kUnableToInstall);
  }
  if (!system_.syncFolder(paths_.appFolder)) {
    oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed);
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
  (void)system_.clearTrial();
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
  Document success = successDocument(job_);
  addNotes(success, notes_);
  return system_.write(success, job_.resultFile);
}

void Transaction::stop(RunningApp& app) {
  if (!app.isRunning()) return;
  app.signal(SIGTERM);
  clock_.sleepFor(timings_.terminateGrace);
  if (app.isRunning()) app.signal(SIGKILL);
}

Status Transaction::rollback(Error cause) {
  oldInPlace_ = putBack(system_, paths_, paths_.backup, paths_.failed);
  // Kept when the rollback stopped early: the next run finishes it.
  if (oldInPlace_) (void)system_.clearTrial();
  return cause;
}

}  // namespace

InstallPaths InstallPaths::of(const Job& job) {
  InstallPaths paths;
  paths.app = job.app;
  paths.appFolder = paths.app.parent_path();
  paths.jobFolder = job.job;
  paths.staged = job.stagedApp;
  paths.ready = paths.jobFolder / "ready";
  paths.health = paths.jobFolder / "healthy.json";
  paths.privateCopy = paths.appFolder / privateCopyName(job.nonce);
  paths.backup = paths.appFolder / backupName(job.nonce);
  paths.failed = paths.appFolder / failedName(job.nonce);
  return paths;
}

std::string InstallPaths::privateCopyName(const std::string& nonce) {
  return ".Plovane-update-" + nonce + ".new.app";
}
std::string InstallPaths::backupName(const std::string& nonce) {
  return ".Plovane-update-" + nonce + ".old.app";
}
std::string InstallPaths::failedName(const std::string& nonce) {
  return ".Plovane-update-" + nonce + ".failed.app";
}

void addNotes(Document& document, const InstallNotes& notes) {
  if (notes.restored) document["restored"] = *notes.restored;
}

Status checkResultFile(const Job& job, InstallSystem& system) {
  const Error rejected = invalid("Application directory is not writable");
  if (hasNul(job.resultFile)) return rejected;
  // The second result file is written after the new bundle was verified: inside a bundle it
  // would change sealed contents behind the check, and in the application folder it could
  // take the name of the trial record or of a bundle.
  const InstallPaths paths = InstallPaths::of(job);
  const Located result = locate(job.resultFile, system);
  for (const Located& bundle : locateBundles(paths, system))
    if (within(result, bundle)) return rejected;
  if (sameLocation(locate(fs::path(job.resultFile).parent_path(), system),
                   locate(paths.appFolder, system)))
    return rejected;
  return {};
}

Status checkJob(const Job& job, pid_t ownPid) {
  const bool valid = endsWith(job.app, kAppSuffix) && isTeamIdentifier(job.team) &&
                     isNonce(job.nonce) && isVersion(job.version) &&
                     job.parentPid >= kSmallestParentPid && job.parentPid != ownPid;
  if (!valid) return invalid("Invalid update job");
  return {};
}

Status checkJobLocations(const Job& job, InstallSystem& system) {
  return checkLocations(job, InstallPaths::of(job), system);
}

Status install(const Job& job, InstallSystem& system, const InstallTimings& timings,
               InstallNotes* notes) {
  InstallNotes ignored;
  return Transaction(job, system, timings, notes ? *notes : ignored).run();
}

}  // namespace plovane::updater
