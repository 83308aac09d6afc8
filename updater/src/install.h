#pragma once
// The install transaction: checks, ready handshake, swap by renames, health wait, commit or
// rollback. Everything it asks of the operating system, time included, goes through
// `InstallSystem`, so the tests can record the calls, inject failures and run the waits on a
// fake clock.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job.h"
#include "plovane/common/clock.h"
#include "plovane/common/result.h"
#include "plovane/platform/file_system.h"

namespace plovane::updater {

// The started application as the transaction watches it.
class RunningApp {
 public:
  virtual ~RunningApp() = default;
  virtual bool isRunning() = 0;
  // Signals the process unless it has been reaped already.
  virtual void signal(int signal) = 0;
  // Gives the process up without stopping or waiting for it.
  virtual void release() = 0;
};

// What names a file: equal for two paths that reach the same file or folder.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// How an exchange of two paths ended: done, unsupported or failed.
using platform::Exchange;

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;

  virtual pid_t ownPid() = 0;
  // The path with every symbolic link resolved and "." and ".." removed; a missing tail
  // is kept as written.
  virtual std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) = 0;
  // The identity of what the path names, following links; empty when nothing is there.
  virtual std::optional<FileIdentity> identity(const std::filesystem::path& path) = 0;
  virtual bool writable(const std::filesystem::path& folder) = 0;
  // Code signing: whether the bundle is the desktop application at the job's version, signed
  // by the job's team (see verify.h).
  virtual Status verify(const std::filesystem::path& bundle, const Job& job) = 0;
  // Code signing: whether the updater's own running executable is intact under its signature.
  virtual bool selfIntact() = 0;
  // Takes the lock that keeps a second updater of the same application out, without
  // waiting, and holds it until the process ends (the kernel drops it if the process dies).
  // Fails with invalid(kUpdateInProgress) when another updater holds it.
  virtual Status lockUpdates(const std::filesystem::path& lockFile) = 0;
  // Puts an empty regular file at `path`, replacing whatever is there (a link is replaced,
  // never followed).
  virtual Status writeEmptyFile(const std::filesystem::path& path) = 0;
  // kill(pid, 0) succeeds.
  virtual bool processAnswers(pid_t pid) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual Status copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Puts every file and folder below `tree` on stable storage.
  virtual Status makeDurable(const std::filesystem::path& tree) = 0;
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Swaps what `a` and `b` name in one atomic step.
  virtual Exchange exchange(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // Puts the entries of `folder` (renames into and out of it) on stable storage.
  virtual bool syncFolder(const std::filesystem::path& folder) = 0;
  virtual void removeAll(const std::filesystem::path& path) = 0;
  virtual Result<std::unique_ptr<RunningApp>> launch(const std::filesystem::path& bundle,
                                                     const std::vector<std::string>& arguments) = 0;
  virtual std::optional<std::string> readFile(const std::filesystem::path& path) = 0;
  virtual Status write(const Document& document, const std::string& path) = 0;
  // The monotonic clock that both waits run on.
  virtual Clock& clock() = 0;
  // Marks a point of the transaction; only the crash-safety test build acts on it.
  virtual void reached(const char* point) {}
};

// The message of a second updater that finds another one at work on the same application.
inline constexpr const char* kUpdateInProgress = "Another update is in progress";

// Where the transaction puts things, derived from the job.
struct InstallPaths {
  std::filesystem::path app, appFolder, jobFolder, staged, ready, health, privateCopy, backup,
      failed, lock;
  static InstallPaths of(const Job& job);
};

struct InstallTimings {
  std::chrono::milliseconds parentExitWait{180'000};
  std::chrono::milliseconds parentProbeInterval{100};
  std::chrono::milliseconds healthWait{60'000};
  std::chrono::milliseconds healthPollInterval{200};
  std::chrono::milliseconds terminateGrace{2'000};
};

// Installs the update that `job` describes. Returns after a completed update, having written
// the success document to the job's resultFile; fails with an UpdateError or the platform's
// error otherwise, after rolling back whatever it had swapped.
Status install(const Job& job, InstallSystem& system, const InstallTimings& timings = {});

// The job check alone: invalid("Invalid update job") when a rule fails.
Status checkJob(const Job& job, pid_t ownPid);

// The location check alone: invalid("Application directory is not writable") when a rule fails.
Status checkJobLocations(const Job& job, InstallSystem& system);

}  // namespace plovane::updater
