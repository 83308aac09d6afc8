/*
 * Judges one update job by calling the updater's own decoder, rules and signature checks, and
 * turns each answer into a pass or fail with a hint. A run takes the identity of the job file's
 * owner, decodes the job, then settles how far the update has got from the result documents, the
 * lock and the job's files. That state and the lock seen are kept for the later checks, which read
 * the same facts differently before, during and after an update. A job that does not decode leaves
 * the other checks reported as not run. Text from result documents is shown only in JSON-quoted
 * form.
 */
#include "update_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "check_ids.h"
#include "install.h"
#include "job_user.h"
#include "job.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/file_system.h"
#include "real_system.h"
#include "update_error.h"
#include "verify.h"

namespace plovane::doctor {

namespace fs = std::filesystem;
namespace json = boost::json;
using updater::Job;

namespace {

constexpr Level kContract = Level::contract;
constexpr Level kAdvice = Level::advice;
// Result files are two or three short members.
constexpr std::size_t kMaxResultFileBytes = 64 * 1024;

// The separator goes in front of an item once `out` holds text, so {"a", "b"} gives "a; b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator = "; ") {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Passing an error code makes bad input come back as nullopt instead of an exception. The depth
// limit is the updater's, which bounds the nesting a document can impose on the parser.
std::optional<json::value> parse(std::string_view text) {
  json::parse_options options;
  options.max_depth = updater::kMaxJsonDepth;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

// Checks no signature itself, so call it only after verifyAnyVersion has accepted the bundle, as
// both callers do. A bundle that does not open, a missing key and a value that is not a string all
// give nullopt.
std::optional<std::string> bundleVersion(const fs::path& bundle) {
  auto opened = platform::Bundle::open(bundle);
  if (!opened) return std::nullopt;
  auto value = opened->objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

// The bundle's version, read only once the updater's signature check for `team` accepted the
// bundle, as the updater reads it: an unsigned bundle's Info.plist may be built to bring down
// whatever parses it.
std::string trustedVersionText(const fs::path& bundle, const std::string& team) {
  if (Status trusted = updater::verifyAnyVersion(bundle, team); !trusted)
    return "version not read: " + trusted.error().message;
  auto version = bundleVersion(bundle);
  return version ? "version " + *version : "no version";
}

// Whether a result document is this job's: it carries every text the updater writes into this
// job's success document (the job's version), as a document an earlier job left does not.
// Whether it tells success is what happened, not whose it is.
bool namesThisJob(const json::object& document, const Job& job) {
  // Members that are not strings, such as the success flag, are skipped, so a failure document can
  // match too. For a job at version 2.0.0, {"success":false,"version":"2.0.0"} is this job's,
  // while a document with version 1.0.0, or with none, is not.
  for (const auto& [key, value] : updater::successDocument(job)) {
    const std::string* wanted = std::get_if<std::string>(&value);
    if (!wanted) continue;
    const json::value* there = document.if_contains(key);
    if (!there || !there->is_string() || there->get_string() != *wanted) return false;
  }
  return true;
}

// A result file's JSON object, read without following a link; empty when there is none.
std::optional<json::object> readResultDocument(const fs::path& path) {
  struct stat info {};
  // Looking at the kind first keeps a FIFO or device from being opened at all. The read then
  // refuses links once more, since the path may change between the two calls.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto text = readWholeFile(path.string(), kMaxResultFileBytes, FollowLinks::no);
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

// What a result document says, never shown as text.
struct Outcome {
  // Empty when the member is missing or not a boolean; updateOutcome then passes over the document
  // as telling no outcome.
  std::optional<bool> success;
  bool thisJob = false;
  std::string version, error;  // JSON-quoted when present
};

// Returns nullopt only when there is no JSON object to read; missing or mistyped members just
// leave their fields empty. Serializing the strings keeps their quotes and escapes control
// characters, so a version 2.0.0 is stored with its quotes and a newline in an error stays on one
// line.
std::optional<Outcome> readOutcome(const fs::path& path, const Job& job) {
  const std::optional<json::object> document = readResultDocument(path);
  if (!document) return std::nullopt;
  Outcome outcome;
  outcome.thisJob = namesThisJob(*document, job);
  if (const json::value* success = document->if_contains("success"); success && success->is_bool())
    outcome.success = success->as_bool();
  if (const json::value* version = document->if_contains("version"); version && version->is_string())
    outcome.version = json::serialize(version->as_string());
  if (const json::value* error = document->if_contains("error"); error && error->is_string())
    outcome.error = json::serialize(error->as_string());
  return outcome;
}

// `unknown` means the look itself failed, which updateLock reports as a failure and never as a
// free lock.
enum class LockSeen { absent, free, held, unknown };

// Whether an updater holds its lock, by a shared lock tried without waiting and let go at
// once: it never creates the file, and an updater that meets it retries its own lock.
std::pair<LockSeen, std::string> lookAtLock(const fs::path& appFolder) {
  // The lock is opened relative to this descriptor, so the folder that passed the no-link test is
  // the one searched, even if its path is changed meanwhile. O_NOFOLLOW covers the last component
  // of the path only.
  UniqueFd folder(::open(appFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder.valid()) return {LockSeen::unknown, appFolder.string() + ": " + std::generic_category().message(errno)};
  // O_NONBLOCK keeps the open from waiting if a FIFO stands in the lock's place; the fstat below
  // then sorts out what is not a regular file.
  UniqueFd lock(::openat(folder.get(), updater::kUpdateLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::string name = (appFolder / updater::kUpdateLockName).string();
  if (!lock.valid()) {
    if (errno == ENOENT) return {LockSeen::absent, name + " absent"};
    return {LockSeen::unknown, name + ": " + std::generic_category().message(errno)};
  }
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return {LockSeen::free, name + " is not a regular file (the updater replaces it)"};
  // Shared locks coexist, so two doctors looking at the same time do not take each other for an
  // updater; only an exclusive holder yields EWOULDBLOCK. Closing the descriptor on return
  // releases the lock.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {LockSeen::held, name + " is held"};
    return {LockSeen::unknown, name + ": " + std::generic_category().message(errno)};
  }
  return {LockSeen::free, name + " present, not held"};
}

// The updater's system, asking whether a folder is writable for the effective user: the doctor
// may have taken the job's user's identity (the updater, running as that user, asks for its
// real one, which is the same).
class JobUserSystem : public updater::RealSystem {
 public:
  bool writable(const fs::path& folder) override {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
  }
};

// Holds what one examination has found so far: the decoded job, the paths derived from it, the
// state of the update and the growing report. Use an object for a single run, because run() moves
// the report out.
class UpdateRun {
 public:
  explicit UpdateRun(std::string jobFile) : jobFile_(std::move(jobFile)) {
    report_.title = "update";
    report_.notes.push_back("job file " + jobFile_);
  }

  Report run() {
    struct stat info {};
    // The owner is taken with lstat, so for a link it is the link's owner and not its target's. If
    // the file cannot be examined, the current effective user is kept and jobFile() reports the
    // problem. `as` stays in scope for the whole run because the checks below must all look with
    // that identity.
    JobUser as(::lstat(jobFile_.c_str(), &info) == 0 ? info.st_uid : ::geteuid());
    if (!as.refusal().empty()) {
      report_.notes.push_back("not judged as root: " + as.refusal());
      // Walking the full list of ids keeps the report's shape the same when nothing could be
      // judged. The ids named as advice here must match the level each check uses for itself, or a
      // check would change level between runs.
      for (std::string_view id : kUpdateCheckIds) {
        const bool advice = id == "handshake-files" || id == "health-file" || id == "leftovers" || id == "installed-app";
        report_.checks.push_back(notRun(std::string(id), advice ? kAdvice : kContract,
                                        "the job's owner's identity cannot be taken (" + as.refusal() + ")",
                                        "run the doctor as the job's user"));
      }
      return std::move(report_);
    }
    if (as.switched())
      report_.notes.push_back("judged as " + as.name() + " (uid " + std::to_string(info.st_uid) +
                              "), the job file's owner, whom the updater runs as: with that user's rights only");
    // Must come first: the other checks dereference job_ without testing it, so the run ends below
    // if it is still empty.
    jobFile();
    if (!job_) {
      for (const char* id : {"update-outcome", "job-rules", "job-locations", "staged-bundle", "update-lock"})
        report_.checks.push_back(notRun(id, kContract, "the job does not decode"));
      for (const char* id : {"handshake-files", "health-file", "leftovers", "installed-app"})
        report_.checks.push_back(notRun(id, kAdvice, "the job does not decode"));
      return std::move(report_);
    }
    // The order matters from here. The paths tell updateOutcome where to find the lock and the
    // job's files, and updateOutcome sets the state_ and lock_ that stagedBundle, updateLock and
    // leftovers rely on.
    paths_ = updater::InstallPaths::of(*job_);
    updateOutcome();
    jobRules();
    jobLocations();
    stagedBundle();
    updateLock();
    handshakeFiles();
    healthFile();
    leftovers();
    installedApp();
    return std::move(report_);
  }

 private:
  void add(Check check) { report_.checks.push_back(std::move(check)); }

  // Sets job_ only when the whole document decodes. Both failure paths add their own check and
  // leave job_ empty, which run() takes as the sign to stop.
  void jobFile() {
    auto text = readWholeFile(jobFile_, updater::kMaxJobFileBytes);
    if (!text) {
      add(fail("job-file", kContract, "cannot read it: " + text.error().message,
               "write the job file before starting the updater, and pass its path as the only argument"));
      return;
    }
    auto job = updater::decodeJob(*text);
    if (!job) {
      std::vector<std::string> faults;
      // decodeJob gives no list of what is wrong, so the text is gone through again to name each
      // faulty field. The fallback keeps the report from showing an empty reason when that pass
      // finds nothing.
      for (const updater::JobFieldFault& fault : updater::jobFieldFaults(*text)) faults.push_back(fault.text());
      if (faults.empty()) faults.push_back("the updater cannot decode it");
      add(fail("job-file", kContract, joined(faults), std::string(updater::jobFileShape())));
      return;
    }
    job_ = *job;
    add(pass("job-file", kContract, "all eight fields decode (version " + job_->version + ", nonce " + job_->nonce + ")"));
  }

  // The updater's own rules: the one that fails, by name, in words and with the updater's
  // message.
  template <typename Rule>
  void ruleCheck(const char* id, Rule rule, const char* passed) {
    using updater::rules::explanationOf;
    using updater::rules::messageOf;
    using updater::rules::nameOf;
    // Serves the results of both jobRule and jobLocationRule: a rule type needs an `ok` value and
    // overloads of nameOf, explanationOf and messageOf. Since a rule value names one broken rule,
    // fixing it may bring the next one to light on another run.
    if (rule == Rule::ok) {
      add(pass(id, kContract, passed));
      return;
    }
    add(fail(id, kContract,
             "rule " + std::string(nameOf(rule)) + ": " + std::string(explanationOf(rule)) + "; the updater answers invalid(\"" +
                 std::string(messageOf(rule)) + "\")",
             "fix what the rule names; the updater writes no ready file for this job"));
  }

  void jobRules() {
    // The updater also refuses its own process id, which no job can name ahead of time.
    ruleCheck("job-rules", updater::rules::jobRule(*job_, ::getpid()),
              "app, team, nonce, version and parentPid follow the rules");
  }

  void jobLocations() {
    // The location rules ask this object whether folders are writable, so the answer follows the
    // effective user that run() has taken on.
    JobUserSystem system;
    ruleCheck("job-locations", updater::jobLocationRule(*job_, system),
              "no link on the application's path, the stage in place, the result file apart, the application "
              "folder and those above it writable by the updater's user alone");
  }

  void stagedBundle() {
    // Once the updater has taken the stage, its absence is normal, and verifying it would fail a
    // job that went well. A job that failed or has not started is still judged.
    if (state_ == State::committed || state_ == State::running) {
      add(pass("staged-bundle", kContract,
               std::string("not judged: the update ") + (state_ == State::running ? "is running" : "has committed") +
                   " and the updater has taken the stage"));
      return;
    }
    const fs::path staged(job_->stagedApp);
    // This text checks the bundle against the team alone, while verify() below checks it against
    // the job. A stage properly signed but at the wrong version is therefore reported with the
    // version it really has, next to the updater's message.
    const std::string seen = staged.string() + ": " + trustedVersionText(staged, job_->team);
    if (Status verified = updater::verify(staged, *job_); !verified) {
      add(fail("staged-bundle", kContract, seen + "; " + verified.error().message,
               "stage the signed bundle of team " + job_->team + " at version " + job_->version +
                   " at <job>/stage/Plovane.app, unchanged since signing"));
      return;
    }
    add(pass("staged-bundle", kContract, seen + ", signature valid for team " + job_->team));
  }

  // Finished (a result document of this job says so), running (the lock is held and this job
  // got its ready file or its temporaries) or not yet started. A document of another job (a
  // stale resultFile, a reused job folder) is no outcome of this one: handshake-files names it.
  void updateOutcome() {
    // The lock is looked at before the result files are read. If the updater finishes in between,
    // its document is still found below, and a document of this job outranks the lock.
    lock_ = lookAtLock(paths_.appFolder);
    std::optional<Outcome> failure;
    std::vector<std::string> othersJobs;
    for (const auto& [name, path] : resultFiles()) {
      const std::optional<Outcome> outcome = readOutcome(path, *job_);
      if (!outcome || !outcome->success) continue;
      if (!outcome->thisJob) {
        othersJobs.push_back(name);
        continue;
      }
      // A success in either file settles the matter at once, while a failure is only remembered
      // until both are read. With a failure in result.json and a success in resultFile, both of
      // this job, the update counts as committed.
      if (*outcome->success) {
        state_ = State::committed;
        add(pass("update-outcome", kContract,
                 "committed: version " + outcome->version + " (" + path.filename().string() + ")"));
        return;
      }
      if (!failure) failure = outcome;
    }
    if (failure) {
      state_ = State::failed;
      add(fail("update-outcome", kContract,
               "failed: error " + (failure->error.empty() ? std::string("not given") : failure->error) +
                   ", version " + failure->version,
               "the application was left at (or put back to) its installed version; fix the cause the error names "
               "and start a new job with a new nonce"));
      return;
    }
    std::error_code ec;
    // A held lock alone may belong to another job's updater, so a file bearing this job's mark is
    // asked for as well. symlink_status does not follow links, so even a dangling link counts as
    // existing, and the error code keeps a failed look from throwing.
    const bool ownMarks = fs::exists(fs::symlink_status(paths_.ready, ec)) ||
                          fs::exists(fs::symlink_status(paths_.privateCopy, ec)) ||
                          fs::exists(fs::symlink_status(paths_.backup, ec));
    if (lock_.first == LockSeen::held && ownMarks) {
      state_ = State::running;
      add(pass("update-outcome", kContract, "running: the updater holds its lock and this job's ready file or bundles exist"));
      return;
    }
    // Not having finished is no fault, so this passes and state_ stays notStarted, which
    // updateLock needs to recognise a lock held by someone else.
    add(pass("update-outcome", kContract,
             othersJobs.empty() ? std::string("not finished: no result document")
                                : "not finished: no result document of this job (" + joined(othersJobs, " and ") +
                                      " holds another job's, see handshake-files)"));
  }

  // The two result files, by the names handshake-files gives them.
  std::vector<std::pair<std::string, fs::path>> resultFiles() const {
    return {{"result.json", updater::jobResultPath(*job_)}, {"resultFile", job_->resultFile}};
  }

  // Uses the look at the lock that updateOutcome took instead of a fresh one, so that this verdict
  // and state_ rest on the same moment.
  void updateLock() {
    const std::string& seen = lock_.second;
    switch (lock_.first) {
      case LockSeen::absent:
      case LockSeen::free:
        add(pass("update-lock", kContract, seen + ": no update is running"));
        return;
      case LockSeen::held:
        if (state_ == State::running) {
          add(pass("update-lock", kContract, seen + " by the updater running this job"));
          return;
        }
        // With `running` handled above, this leaves committed and failed: the job is over, so the
        // holder must be working on something else and does not stand in its way.
        if (state_ != State::notStarted) {
          add(pass("update-lock", kContract, seen + " by another update; this job has finished"));
          return;
        }
        add(fail("update-lock", kContract, seen + ": another updater is at work",
                 "wait for the running updater; a second one answers invalid(\"" +
                     std::string(updater::kUpdateInProgress) + "\")"));
        return;
      case LockSeen::unknown:
        add(fail("update-lock", kContract, seen,
                 "run the doctor as the job's user: the lock is private to the updater's user"));
        return;
    }
  }

  // What a handshake file is, never what it holds: the files of another user's job may be
  // links to, or copies of, files that only the doctor's user may read. Result files add their
  // parsed outcome, which the terminal escaping shows safely, and whether it is another job's.
  std::string fileSummary(const fs::path& path, bool resultDocument, bool& othersJob) const {
    // Stops at the first thing that settles the answer, and opens the file only if it is regular
    // and a result document is expected. `othersJob` is only ever set to true, never cleared, so a
    // caller can pass one flag through several calls and learn whether any file was foreign.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return errno == ENOENT ? "absent" : "cannot be examined (" + std::generic_category().message(errno) + ")";
    // The mask leaves at most four octal digits, so the text and its terminator fit: a file with
    // mode 0600 gives "0600".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string owner = ", owner uid " + std::to_string(info.st_uid) + ", mode " + mode;
    if (S_ISLNK(info.st_mode)) return "a symbolic link (not followed)" + owner;
    if (!S_ISREG(info.st_mode)) return "not a regular file" + owner;
    std::string said = "present, " + std::to_string(info.st_size) + " bytes" + owner;
    if (!resultDocument) return said;
    auto text = readWholeFile(path.string(), kMaxResultFileBytes, FollowLinks::no);
    if (!text) return said + ", unreadable (" + text.error().message + ")";
    const auto value = parse(*text);
    // Points into `value`, which therefore has to live until the last use of `document`.
    const json::object* document = value && value->is_object() ? &value->as_object() : nullptr;
    if (!document) return said + ", not a JSON object";
    for (const char* key : {"success", "version", "error"}) {
      const json::value* member = document->if_contains(key);
      if (!member) continue;
      said += std::string(", ") + key + " ";
      // Strings are quoted and escaped and booleans spelled out; for anything else only the kind
      // is named, so a nested or huge value never reaches the report.
      said += member->is_string() ? json::serialize(member->as_string()) : member->is_bool() ? (member->as_bool() ? "true" : "false") : updater::jsonKindName(*member);
    }
    if (!namesThisJob(*document, *job_)) {
      othersJob = true;
      said += ": another job's, not this job's outcome";
    }
    return said;
  }

  void handshakeFiles() {
    bool othersJob = false;
    std::vector<std::string> seen = {
        "ready " + fileSummary(paths_.ready, false, othersJob),
        "healthy.json " + fileSummary(paths_.health, false, othersJob),
    };
    for (const auto& [name, path] : resultFiles()) seen.push_back(name + " " + fileSummary(path, true, othersJob));
    if (othersJob) {
      add(fail("handshake-files", kAdvice, joined(seen),
               "a result file holds a document without this job's version " + json::serialize(json::string(job_->version)) +
                   ": left by an earlier job, it tells nothing of this one; remove it before starting the job, "
                   "and take as this job's outcome only a document with its version"));
      return;
    }
    // Absent, unreadable or odd files pass as well: this check tells what is there, and only a
    // document of another job makes it fail.
    add(pass("handshake-files", kAdvice, joined(seen)));
  }

  void healthFile() {
    auto text = readWholeFile(paths_.health.string(), updater::kMaxHealthFileBytes, FollowLinks::no);
    // A file that cannot be read passes too, because before the new application has started there
    // is nothing to judge. Only content that was read and does not count fails.
    if (!text) {
      add(pass("health-file", kAdvice, text.error().code == std::errc::no_such_file_or_directory
                                           ? "absent: the new application writes it after its start"
                                           : "unreadable (" + text.error().message + ")"));
      return;
    }
    const std::string fault = updater::healthFileFault(*text, *job_);
    if (fault.empty()) {
      add(pass("health-file", kAdvice, "present and counts: nonce and version match, every value a string"));
      return;
    }
    // The seconds are computed from the updater's default timings, so the hint follows if that
    // wait is changed.
    add(fail("health-file", kAdvice, "present but does not count: " + fault,
             "write {\"nonce\":\"<nonce>\",\"version\":\"<version>\"} with string values only; otherwise the "
             "update rolls back after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(updater::InstallTimings{}.healthWait).count()) +
                 " s"));
  }

  void leftovers() {
    std::vector<std::string> found;
    bool blocksThisJob = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.appFolder, ec)) {
      const std::string name = entry.path().filename().string();
      // Only the names the updater itself would sweep or find in its way.
      const std::optional<updater::TemporaryBundle> bundle = updater::temporaryBundleOf(name);
      if (!bundle) continue;
      // The nonce in the bundle's name tells whose it is. Bundles of other jobs are listed as well
      // but cannot collide with this one.
      const bool own = bundle->nonce == job_->nonce;
      // The running update's own bundles are its work in progress, not a killed run's.
      if (own && state_ == State::running) continue;
      found.push_back(name + " (" + trustedVersionText(entry.path(), job_->team) + ")");
      // A bundle of this job that is kept as failed is listed without blocking. Any other kind
      // occupies a name this job needs: with nonce N, a leftover private copy for N sets the flag,
      // and the same copy under another nonce does not.
      if (own && bundle->kind != updater::TemporaryKind::failed) blocksThisJob = true;
    }
    if (found.empty()) {
      add(pass("leftovers", kAdvice, "no temporary bundle beside the application"));
      return;
    }
    add(fail("leftovers", kAdvice,
             joined(found, ", ") +
                 (blocksThisJob ? "; this job's nonce is taken: the updater would answer " +
                                      updater::errorText(updater::invalid(updater::kUpdateDestinationExists)) +
                                      " after the ready file"
                                : std::string()),
             "remove the leftovers of a killed update (keep the one holding the version you want if " +
                 paths_.app.string() + " is missing), and use a new nonce for every attempt"));
  }

  // Checks the team only, since before the update the installed version is expected to differ from
  // the job's. The version is read after the signature has been accepted, and its absence does not
  // fail the check.
  void installedApp() {
    if (Status trusted = updater::verifyAnyVersion(paths_.app, job_->team); !trusted) {
      add(fail("installed-app", kAdvice, paths_.app.string() + ": " + trusted.error().message + " for team " + job_->team,
               "the installed bundle is not one of team " + job_->team +
                   " (its version is not read): if the job's \"team\" is wrong, fix the job; if the bundle is "
                   "damaged, reinstall it"));
      return;
    }
    const std::optional<std::string> version = bundleVersion(paths_.app);
    add(pass("installed-app", kAdvice,
             (version ? "version " + *version : std::string("no version")) + ", signature valid for team " + job_->team));
  }

  // Set by updateOutcome alone. `notStarted` is also the answer when neither a result of this job
  // nor a running updater could be shown.
  enum class State { notStarted, running, committed, failed };

  std::string jobFile_;
  // Empty until jobFile() has decoded the job; the checks after it count on a value.
  std::optional<Job> job_;
  State state_ = State::notStarted;
  // Written once per run, by updateOutcome; the text beside the state is ready to show in a check.
  std::pair<LockSeen, std::string> lock_{LockSeen::unknown, ""};
  // Filled in by run() from the decoded job, and meaningless before that.
  updater::InstallPaths paths_;
  Report report_;
};

}  // namespace

// Each call builds a new UpdateRun, so no state or lock result carries over from an earlier
// examination.
Report checkUpdate(const std::string& jobFile) { return UpdateRun(jobFile).run(); }

}  // namespace plovane::doctor
