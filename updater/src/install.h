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
#include <string_view>
#include <vector>

#include "bundle_tree.h"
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

// How an exchange of two paths ended: done, unsupported or failed.
using platform::Exchange;

struct InstallPaths;

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;

  // The job file's text: read without blocking, only from a regular file, within
  // kMaxJobFileBytes; the platform's error naming the path otherwise.
  virtual Result<std::string> readJob(const std::string& path) = 0;
  virtual pid_t ownPid() = 0;
  // The path with every symbolic link resolved and "." and ".." removed; a missing tail
  // is kept as written.
  virtual std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) = 0;
  // The identity of what the path names, following links; empty when nothing is there.
  virtual std::optional<FileIdentity> identity(const std::filesystem::path& path) = 0;
  virtual bool writable(const std::filesystem::path& folder) = 0;
  // The user the updater runs as (effective), and the owner, group, mode and link count of
  // what `path` names (not following a link there); empty when it cannot be read.
  virtual uid_t ownUser() = 0;
  virtual std::optional<rules::Ownership> ownership(const std::filesystem::path& path) = 0;
  // Holds, from the location check on, the application folder and the folder of the staged
  // bundle as they are now: every later step on a bundle (copy, exchange, rename, deletion,
  // start) goes through them and the identities seen here, never through the paths again.
  // Fails with the location check's message when they are no longer what the paths named,
  // when others than the updater's user and the administrators may add entries to the
  // application folder, or when a folder above it could be replaced by others.
  virtual Status pin(const InstallPaths& paths) = 0;
  // Code signing: whether the bundle is the desktop application at the job's version, signed
  // by the job's team (see verify.h).
  virtual Status verify(const std::filesystem::path& bundle, const Job& job) = 0;
  // Whether a bundle that is not the staged one may be put at (or started from) the
  // application path: signed by `team` at whatever version it declares, the updater's user's,
  // its top folder writable by no one else, and no older than `atLeast` (when not empty).
  virtual Status acceptBundle(const std::filesystem::path& bundle, const std::string& team,
                              const std::string& atLeast) = 0;
  // The version that the bundle declares, read without any check; empty when none.
  virtual std::optional<std::string> bundleVersion(const std::filesystem::path& bundle) = 0;
  // Code signing: whether the updater's own running executable is intact under its signature.
  virtual bool selfIntact() = 0;
  // Takes the lock that keeps a second updater of the same application out, without
  // waiting, and holds it until `unlockUpdates` or the end of the process (the kernel drops
  // it if the process dies). The lock is a private file of the updater's user in the
  // application folder, so no other user can open it, let alone hold it. Fails with
  // invalid(kUpdateInProgress) when another updater holds it.
  virtual Status lockUpdates(const std::filesystem::path& appFolder) = 0;
  // Removes the lock file while still holding it, then lets it go.
  virtual void unlockUpdates() = 0;
  // Puts an empty regular file at `path`, replacing whatever is there (a link is replaced,
  // never followed).
  virtual Status writeEmptyFile(const std::filesystem::path& path) = 0;
  // kill(pid, 0) succeeds.
  virtual bool processAnswers(pid_t pid) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The type bits (S_IFMT) of what `path` names, not following a link there; empty when
  // nothing is there.
  virtual std::optional<mode_t> entryType(const std::filesystem::path& path) = 0;
  virtual Status copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives the verified private copy its own top folder mode; until then it is owner-only.
  virtual Status publishCopy(const std::filesystem::path& copy) = 0;
  // Puts every file and folder below `tree` on stable storage.
  virtual Status makeDurable(const std::filesystem::path& tree) = 0;
  // 0, or the error number of the failed rename.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Swaps what `a` and `b` name in one atomic step.
  virtual Exchange exchange(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // Puts the entries of `folder` (renames into and out of it) on stable storage.
  // 0, or the error number of the failed flush.
  virtual int syncFolder(const std::filesystem::path& folder) = 0;
  // Deletes a bundle, never the application or its folder; failures are ignored.
  virtual void removeAll(const std::filesystem::path& path) = 0;
  // The names of the temporary bundles that runs left in the application folder (the names
  // that `temporaryBundleOf` knows).
  virtual std::vector<std::string> leftoverBundles() = 0;
  // Whether the application folder's path and the bundle's path still reach what is held.
  virtual bool stillInPlace(const std::filesystem::path& bundle) = 0;
  // The trial record of the application folder: written (durably) before a new application
  // is started, removed once it is proven (before the success document) or rolled back; one
  // found at the start of a run tells of an update that was killed on trial. Only a record
  // that passes the record rule (a private regular file of the updater's user) is found.
  virtual Status recordTrial(const TrialRecord& record) = 0;
  virtual std::optional<TrialRecord> pendingTrial() = 0;
  virtual Status clearTrial() = 0;
  // Removes the temporaries that a killed atomic write left in `folder`.
  virtual void removeStaleTemporaries(const std::filesystem::path& folder) = 0;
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
// The updater's lock, beside the application: held exclusively for the whole run. Private to
// the updater's user, so no one else can open it, let alone hold its lock.
inline constexpr const char* kUpdateLockName = ".Plovane-update.lock";

// The bundles a run puts beside the application, one of each kind for its nonce.
enum class TemporaryKind {
  privateCopy,  // the staged bundle copied and verified again, then renamed into place
  backup,       // the old bundle while the new one is on trial
  failed,       // the rejected new bundle during a rollback
};
struct TemporaryBundle {
  std::string nonce;
  TemporaryKind kind;
  bool operator==(const TemporaryBundle&) const = default;
};
// ".Plovane-update-<nonce>.new.app", ".old.app" or ".failed.app". The nonce is taken as given
// (a job's nonce has passed the job rule before any bundle is named).
std::string temporaryBundleName(std::string_view nonce, TemporaryKind kind);
// Whether a file name in the application folder is one that a run would give a temporary
// bundle, and of which nonce and kind: the nonce must pass the job rule's nonce test, so a
// name no job could have produced is none of the updater's (it neither blocks a job nor is
// swept).
std::optional<TemporaryBundle> temporaryBundleOf(std::string_view fileName);

// Where the transaction puts things, derived from the job.
struct InstallPaths {
  std::filesystem::path app, appFolder, jobFolder, staged, ready, health, privateCopy, backup,
      failed;
  static InstallPaths of(const Job& job);
  // The set-aside names of an update with `nonce`.
  static std::string backupName(const std::string& nonce);
  static std::string privateCopyName(const std::string& nonce);
  static std::string failedName(const std::string& nonce);
};

// What a run found and mended of an earlier run before doing its own work; reported in its
// result documents.
struct InstallNotes {
  std::optional<std::string> restored;  // the set-aside bundle put back at the application path
  bool committed = false;               // the success document stands in resultFile
};

struct InstallTimings {
  std::chrono::milliseconds parentExitWait{180'000};
  std::chrono::milliseconds parentProbeInterval{100};
  std::chrono::milliseconds healthWait{60'000};
  std::chrono::milliseconds healthPollInterval{200};
  std::chrono::milliseconds terminateGrace{2'000};
};

// A result document with what `notes` tell ("restored": the set-aside bundle's name).
void addNotes(Document& document, const InstallNotes& notes);

// Installs the update that `job` describes. Returns after a completed update, having written
// the success document to the job's resultFile; fails with an UpdateError or the platform's
// error otherwise, after rolling back whatever it had swapped.
// What an earlier run had mended is told in `notes`, when given.
Status install(const Job& job, InstallSystem& system, const InstallTimings& timings = {},
               InstallNotes* notes = nullptr);

// The rule for the job's second result file alone, part of the location check: not inside
// any bundle the transaction touches, and not in the application folder itself;
// invalid("Application directory is not writable") otherwise. A refused result file is
// never written, not even with a failure document.
Status checkResultFile(const Job& job, InstallSystem& system);

// The job check alone: invalid("Invalid update job") when a rule fails.
Status checkJob(const Job& job, pid_t ownPid);

// The location check alone: invalid("Application directory is not writable") when a rule fails.
Status checkJobLocations(const Job& job, InstallSystem& system);
// The same facts, gathered the same way: the rule that fails (or `ok`), for programs that
// explain a refusal before the updater runs.
rules::LocationRule jobLocationRule(const Job& job, InstallSystem& system);

}  // namespace plovane::updater
