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

// The location rules: one message for all of them.
Status checkLocations(const Job& job, const InstallPaths& paths, InstallSystem& system) {
  const Error rejected = invalid("Application directory is not writable");
  // The system truncates a path at a NUL byte, so such a path would not name what the
  // checks below compared.
  if (hasNul(job.app) || hasNul(job.stagedApp) || hasNul(job.job)) return rejected;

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
  const Located bundles[] = {locate(paths.app, system), locate(paths.staged, system),
                             locate(paths.privateCopy, system), locate(paths.backup, system),
                             locate(paths.failed, system)};
  for (std::size_t i = 0; i < std::size(bundles); ++i)
    for (std::size_t j = 0; j < std::size(bundles); ++j)
      if (i != j && within(bundles[i], bundles[j])) return rejected;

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

class Transaction {
 public:
  Transaction(const Job& job, InstallSystem& system, const InstallTimings& timings)
      : job_(job),
        system_(system),
        clock_(system.clock()),
        timings_(timings),
        paths_(InstallPaths::of(job)) {}

  Status run();

 private:
  Status waitForParentExit();
  // Puts the private copy at the application path and the installed bundle at the backup
  // path; on failure the application path holds the installed bundle again.
  Status swap(PrivateCopyCleanup& cleanup);
  Status swapByRenames();
  // After the swap: start, health wait, commit. Rolls back on failure.
  Status tryNewApplication();
  Status proveNewApplication(std::unique_ptr<RunningApp>& app);
  void stop(RunningApp& app);
  Status rollback(Error cause);
  void rollbackByRenames();
  void syncAppFolder();

  const Job& job_;
  InstallSystem& system_;
  Clock& clock_;
  const InstallTimings& timings_;
  const InstallPaths paths_;
  // Whether every rename since the copy was made durable is known to be on disk; the backup
  // is only deleted when it is.
  bool swapDurable_ = true;
};

Status Transaction::run() {
  if (Status checked = checkJob(job_, system_.ownPid()); !checked) return checked;
  if (Status located = checkLocations(job_, paths_, system_); !located) return located;
  if (Status staged = system_.verify(paths_.staged, job_); !staged) return staged;
  if (!system_.selfIntact()) return invalid("Updater signature rejected");

  // Before the first change: a second updater of the same application stops here.
  if (Status locked = system_.lockUpdates(paths_.lock); !locked) return locked;
  if (Status ready = system_.writeEmptyFile(paths_.ready); !ready) return ready;
  system_.reached("ready-written");
  if (Status exited = waitForParentExit(); !exited) return exited;

  if (system_.exists(paths_.privateCopy) || system_.exists(paths_.backup))
    return invalid("Update destination exists");

  PrivateCopyCleanup cleanup(system_, paths_.privateCopy);
  system_.reached("before-copy");
  if (Status copied = system_.copyBundle(paths_.staged, paths_.privateCopy); !copied)
    return copied;
  system_.reached("copy-complete");
  if (Status verified = system_.verify(paths_.privateCopy, job_); !verified) return verified;
  // The new bundle must be whole on disk before the old one can be given up: after a power
  // cut its files could otherwise be empty.
  system_.reached("copy-verified");
  if (Status durable = system_.makeDurable(paths_.privateCopy); !durable) return durable;

  if (Status swapped = swap(cleanup); !swapped) return swapped;
  system_.reached("swapped");
  return tryNewApplication();
}

Status Transaction::waitForParentExit() {
  const auto deadline = clock_.now() + timings_.parentExitWait;
  while (system_.processAnswers(job_.parentPid) && clock_.now() < deadline)
    clock_.sleepFor(timings_.parentProbeInterval);
  if (system_.processAnswers(job_.parentPid)) return invalid("Download shutdown timed out");
  return {};
}

void Transaction::syncAppFolder() {
  if (!system_.syncFolder(paths_.appFolder)) swapDurable_ = false;
}

Status Transaction::swap(PrivateCopyCleanup& cleanup) {
  system_.reached("copy-durable");
  // One exchange puts the new bundle in place and the old one at the private copy's path:
  // the application path never stands empty.
  switch (system_.exchange(paths_.privateCopy, paths_.app)) {
    case Exchange::unsupported: return swapByRenames();
    case Exchange::failed: return invalid("Unable to preserve installed application");
    case Exchange::done: break;
  }
  syncAppFolder();
  system_.reached("exchanged");
  if (system_.rename(paths_.privateCopy, paths_.backup)) {
    syncAppFolder();
    return {};
  }
  // The old bundle could not take the backup name: exchange back, so the application path
  // holds it again and the private copy's path the new bundle, which the clean-up deletes.
  if (system_.exchange(paths_.privateCopy, paths_.app) == Exchange::done) {
    syncAppFolder();
  } else {
    // The private copy's path still holds the old bundle: it must survive the clean-up.
    cleanup.disarm();
  }
  return invalid("Unable to install application");
}

Status Transaction::swapByRenames() {
  if (!system_.rename(paths_.app, paths_.backup))
    return invalid("Unable to preserve installed application");
  syncAppFolder();
  system_.reached("old-set-aside");
  if (!system_.rename(paths_.privateCopy, paths_.app)) {
    (void)system_.rename(paths_.backup, paths_.app);
    syncAppFolder();
    return invalid("Unable to install application");
  }
  syncAppFolder();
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
  if (swapDurable_) system_.removeAll(paths_.backup);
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
    if (!app->isRunning() || clock_.now() >= deadline)
      return invalid("Updated application did not start");
    std::optional<std::string> health = system_.readFile(paths_.health);
    if (health && healthFileMatches(*health, job_)) break;
    system_.reached("health-poll");
    clock_.sleepFor(timings_.healthPollInterval);
  }

  system_.reached("healthy");
  return system_.write(successDocument(job_), job_.resultFile);
}

void Transaction::stop(RunningApp& app) {
  if (!app.isRunning()) return;
  app.signal(SIGTERM);
  clock_.sleepFor(timings_.terminateGrace);
  if (app.isRunning()) app.signal(SIGKILL);
}

Status Transaction::rollback(Error cause) {
  system_.reached("before-rollback");
  switch (system_.exchange(paths_.app, paths_.backup)) {
    case Exchange::unsupported:
      rollbackByRenames();
      return cause;
    case Exchange::failed:
      return cause;  // nothing moved: the new bundle stays, the old one at the backup path
    case Exchange::done:
      break;
  }
  // The old bundle is back; the rejected one holds the backup name until it is renamed.
  syncAppFolder();
  system_.reached("rollback-exchanged");
  if (system_.rename(paths_.backup, paths_.failed)) {
    syncAppFolder();
    system_.reached("rollback-renamed");
    system_.removeAll(paths_.failed);
  }
  system_.reached("rollback-cleaned");
  Result<std::unique_ptr<RunningApp>> restarted = system_.launch(paths_.app, {});
  if (restarted) (*restarted)->release();
  return cause;
}

void Transaction::rollbackByRenames() {
  if (!system_.rename(paths_.app, paths_.failed)) return;
  syncAppFolder();
  system_.reached("rollback-set-aside");
  if (!system_.rename(paths_.backup, paths_.app)) return;
  syncAppFolder();
  system_.reached("rollback-restored");
  system_.removeAll(paths_.failed);
  system_.reached("rollback-cleaned");
  Result<std::unique_ptr<RunningApp>> restarted = system_.launch(paths_.app, {});
  if (restarted) (*restarted)->release();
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
  const std::string stem = ".Plovane-update-" + job.nonce;
  paths.privateCopy = paths.appFolder / (stem + ".new.app");
  paths.backup = paths.appFolder / (stem + ".old.app");
  paths.failed = paths.appFolder / (stem + ".failed.app");
  // One name for every update of this application, whatever its nonce.
  paths.lock = paths.appFolder / ".Plovane-update.lock";
  return paths;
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

Status install(const Job& job, InstallSystem& system, const InstallTimings& timings) {
  return Transaction(job, system, timings).run();
}

}  // namespace plovane::updater
