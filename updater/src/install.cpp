#include "install.h"

#include <csignal>
#include <regex>

#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppSuffix = "/Plovane.app";
constexpr std::string_view kUpdatedArgument = "--plovane-updated=";
constexpr pid_t kSmallestParentPid = 2;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ECMAScript patterns without the multiline flag: "$" matches only at the very end, so the
// anchored patterns accept the whole value only (no trailing line break slips through).
bool contains(const std::string& text, const char* pattern) {
  const std::regex expression(pattern);
  return std::regex_search(text, expression);
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The location rules: one message for all of them.
Status checkLocations(const Job& job, InstallSystem& system) {
  const Error rejected = invalid("Application directory is not writable");
  // The system truncates a path at a NUL byte, so such a path would not name what the
  // checks below compared.
  if (hasNul(job.app) || hasNul(job.stagedApp) || hasNul(job.job)) return rejected;

  std::optional<fs::path> app = system.resolved(job.app);
  if (!app || *app != fs::absolute(fs::path(job.app)).lexically_normal()) return rejected;

  std::optional<fs::path> staged = system.resolved(job.stagedApp);
  std::optional<fs::path> expected = system.resolved(fs::path(job.job) / "stage/Plovane.app");
  if (!staged || !expected || *staged != *expected) return rejected;

  if (!system.writable(fs::path(job.app).parent_path())) return rejected;
  return {};
}

// Deletes the private copy on every way out of the transaction once it may exist.
class PrivateCopyCleanup {
 public:
  PrivateCopyCleanup(InstallSystem& system, fs::path path)
      : system_(system), path_(std::move(path)) {}
  ~PrivateCopyCleanup() { system_.removeAll(path_); }
  PrivateCopyCleanup(const PrivateCopyCleanup&) = delete;
  PrivateCopyCleanup& operator=(const PrivateCopyCleanup&) = delete;

 private:
  InstallSystem& system_;
  fs::path path_;
};

class Transaction {
 public:
  Transaction(const Job& job, InstallSystem& system, const InstallTimings& timings)
      : job_(job), system_(system), timings_(timings), paths_(InstallPaths::of(job)) {}

  Status run();

 private:
  Status waitForParentExit();
  // After the swap: start, health wait, commit. Rolls back on failure.
  Status tryNewApplication();
  void stop(RunningApp& app);
  Status rollback(Error cause);

  const Job& job_;
  InstallSystem& system_;
  const InstallTimings& timings_;
  const InstallPaths paths_;
};

Status Transaction::run() {
  if (Status checked = checkJob(job_, system_.ownPid()); !checked) return checked;
  if (Status located = checkLocations(job_, system_); !located) return located;
  if (Status staged = system_.verify(paths_.staged, job_); !staged) return staged;
  if (!system_.selfIntact()) return invalid("Updater signature rejected");

  if (Status ready = system_.writeEmptyFile(paths_.ready); !ready) return ready;
  system_.reached("ready");
  if (Status exited = waitForParentExit(); !exited) return exited;

  if (system_.exists(paths_.privateCopy) || system_.exists(paths_.backup))
    return invalid("Update destination exists");

  PrivateCopyCleanup cleanup(system_, paths_.privateCopy);
  system_.reached("copy");
  if (Status copied = system_.copyBundle(paths_.staged, paths_.privateCopy); !copied)
    return copied;
  system_.reached("verify-copy");
  if (Status verified = system_.verify(paths_.privateCopy, job_); !verified) return verified;

  system_.reached("preserve");
  if (!system_.rename(paths_.app, paths_.backup))
    return invalid("Unable to preserve installed application");
  system_.reached("install");
  if (!system_.rename(paths_.privateCopy, paths_.app)) {
    (void)system_.rename(paths_.backup, paths_.app);
    return invalid("Unable to install application");
  }
  system_.reached("installed");
  return tryNewApplication();
}

Status Transaction::waitForParentExit() {
  const auto deadline = system_.now() + timings_.parentExitWait;
  while (system_.processAnswers(job_.parentPid) && system_.now() < deadline)
    system_.sleep(timings_.parentProbeInterval);
  if (system_.processAnswers(job_.parentPid)) return invalid("Download shutdown timed out");
  return {};
}

Status Transaction::tryNewApplication() {
  Result<std::unique_ptr<RunningApp>> started =
      system_.launch(paths_.app, {std::string(kUpdatedArgument) + job_.nonce});
  if (!started) return rollback(started.error());
  RunningApp& app = **started;
  system_.reached("launched");

  const auto deadline = system_.now() + timings_.healthWait;
  for (;;) {
    if (!app.isRunning() || system_.now() >= deadline) {
      stop(app);
      return rollback(invalid("Updated application did not start"));
    }
    std::optional<std::string> health = system_.readFile(paths_.health);
    if (health && healthFileMatches(*health, job_)) break;
    system_.reached("health-poll");
    system_.sleep(timings_.healthPollInterval);
  }

  system_.reached("commit");
  if (Status committed = system_.write(successDocument(job_), job_.resultFile); !committed) {
    // The new application is healthy and running; it must not run beside the old one that
    // the rollback starts.
    stop(app);
    return rollback(committed.error());
  }
  system_.reached("committed");
  system_.removeAll(paths_.backup);
  system_.reached("backup-deleted");
  system_.removeAll(paths_.staged);
  app.release();
  return {};
}

void Transaction::stop(RunningApp& app) {
  if (!app.isRunning()) return;
  app.signal(SIGTERM);
  system_.sleep(timings_.terminateGrace);
  if (app.isRunning()) app.signal(SIGKILL);
}

Status Transaction::rollback(Error cause) {
  system_.reached("rollback");
  if (!system_.rename(paths_.app, paths_.failed)) return cause;
  system_.reached("rollback-set-aside");
  if (!system_.rename(paths_.backup, paths_.app)) return cause;
  system_.reached("rollback-restored");
  system_.removeAll(paths_.failed);
  system_.reached("rollback-cleaned");
  Result<std::unique_ptr<RunningApp>> restarted = system_.launch(paths_.app, {});
  if (restarted) (*restarted)->release();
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
  const std::string stem = ".Plovane-update-" + job.nonce;
  paths.privateCopy = paths.appFolder / (stem + ".new.app");
  paths.backup = paths.appFolder / (stem + ".old.app");
  paths.failed = paths.appFolder / (stem + ".failed.app");
  return paths;
}

Status checkJob(const Job& job, pid_t ownPid) {
  const bool valid = endsWith(job.app, kAppSuffix) && contains(job.team, "^[A-Z0-9]{10}$") &&
                     contains(job.nonce, "^[a-f0-9]{48}$") &&
                     contains(job.version, "^\\d+\\.\\d+\\.\\d+$") &&
                     job.parentPid >= kSmallestParentPid && job.parentPid != ownPid;
  if (!valid) return invalid("Invalid update job");
  return {};
}

Status install(const Job& job, InstallSystem& system, const InstallTimings& timings) {
  return Transaction(job, system, timings).run();
}

}  // namespace plovane::updater
