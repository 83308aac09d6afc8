/*
 * Lets the install transaction run without touching the real system: a test sets the fields of the
 * fake, passes it to the code under test and then reads the log, the written documents and the
 * fake clock. Most calls that change something go through one recording function, which also runs
 * the test's hook and so lets a test throw or change state at a chosen moment. No file tree is
 * simulated, so a rename or copy leaves the answers about what exists as the test set them. A
 * launched application is a small handle that shares its running state and its log with the system
 * that launched it.
 */
#pragma once
// A recording fake of the operating system for the install transaction, on a fake clock:
// every call that changes something is logged in order, and each can be made to fail.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "install.h"
#include "update_error.h"

namespace plovane::updater::testing {

namespace fs = std::filesystem;

inline const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
// These three paths lie beside the sample job's application and contain its nonce, so log entries
// can be compared as whole strings. They are built from kNonce, which therefore has to be defined
// above them.
inline const std::string kNew = "/apps/.Plovane-update-" + kNonce + ".new.app";
inline const std::string kOld = "/apps/.Plovane-update-" + kNonce + ".old.app";
inline const std::string kFailed = "/apps/.Plovane-update-" + kNonce + ".failed.app";

// A job whose parent, 500, differs from the fake's own process, 100. The tests store its text as
// /jobs/1/job.json, inside the folder named here.
inline Job sampleJob() {
  Job job;
  job.app = "/apps/Plovane.app";
  job.stagedApp = "/jobs/1/stage/Plovane.app";
  job.version = "1.4.2";
  job.team = "ABCDE12345";
  job.parentPid = 500;
  job.nonce = kNonce;
  job.job = "/jobs/1";
  job.resultFile = "/out/result.json";
  return job;
}

// Must agree with the nonce and version in sampleJob(); change them together.
inline std::string healthy() { return R"({"nonce":")" + kNonce + R"(","version":"1.4.2"})"; }

// FakeApp refers to the system that launches it, so its methods are defined below, after the full
// class.
class FakeSystem;

// The name decides the behaviour: "new" follows the system's appRunning flag, while "old" always
// counts as running.
class FakeApp final : public RunningApp {
 public:
  FakeApp(FakeSystem& system, std::string name) : system_(system), name_(std::move(name)) {}
  bool isRunning() override;
  void signal(int signal) override;
  void release() override;

 private:
  // Not owned: the system has to outlive each application handle it gives out.
  FakeSystem& system_;
  std::string name_;
};

class FakeSystem final : public InstallSystem {
 public:
  // What the fake does.
  bool parentRunsForever = false;
  bool lockHeldElsewhere = false;
  bool exchangeSupported = true;
  std::set<std::string> failingRenames;    // "from>to"
  std::set<std::string> failingExchanges;  // "a>b"
  // SIZE_MAX means no limit. With 1, the first exchange succeeds and lowers the count to 0, and
  // the second one fails.
  std::size_t exchangesThatSucceed = SIZE_MAX;  // every later exchange fails
  bool syncFails = false;
  std::optional<Error> durableError;
  // Only what the test puts here exists; copy, rename and remove do not update it.
  std::set<std::string> existing;
  std::map<std::string, mode_t> types;             // entryType: path -> S_IFMT bits
  std::map<std::string, rules::Ownership> owners;  // ownership: root's 0755 folders otherwise
  std::map<std::string, FileIdentity> identities;  // what exists, by resolved path
  std::map<std::string, std::string> links;        // resolved: prefix -> target
  std::optional<Error> launchError;
  std::optional<Error> writeError;
  std::optional<std::string> healthText;
  bool appExits = false;        // the new application ends at once
  bool appIgnoresTerm = false;  // only SIGKILL stops it
  // Set by launch() and cleared by a signal that stops the application.
  bool appRunning = false;
  std::function<void(const std::string& call)> hook;  // runs at each call, may throw
  std::optional<Error> pinError;
  std::map<std::string, std::string> files;      // readJob: path -> text
  std::set<std::string> rejectedBundles;         // fail acceptBundle
  std::vector<std::string> leftovers;            // temporary bundles in the application folder
  bool movedAway = false;                        // the application's path no longer reaches it
  std::optional<TrialRecord> trial;              // the trial record, while there is one
  std::optional<Error> trialError;
  std::optional<Error> clearError;  // the record is removed, but the folder's sync fails
  std::map<std::string, Error> failingWrites;    // write: path -> error

  // What happened.
  std::vector<std::string> log;
  std::vector<std::string> accepted;  // acceptBundle: "path >= version"
  bool locked = false;
  plovane::testing::FakeClock fakeClock;  // records every wait

  Result<std::string> readJob(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return platformError(ENOENT, path);
    return it->second;
  }
  pid_t ownPid() override { return 100; }
  // Each link is tried once, in the order of the map's keys, on the text left by the one before.
  // With /a -> /b and /b -> /c, the path /a/x becomes /b/x and then /c/x. The added slash keeps
  // /ab from matching /a.
  std::optional<fs::path> resolved(const fs::path& path) override {
    std::string text = path.lexically_normal().string();
    for (const auto& [from, to] : links)
      if (text == from || text.rfind(from + "/", 0) == 0) text = to + text.substr(from.size());
    return fs::path(text);
  }
  std::optional<FileIdentity> identity(const fs::path& path) override {
    auto it = identities.find(path.string());
    if (it == identities.end()) return std::nullopt;
    return it->second;
  }
  bool writable(const fs::path&) override { return true; }
  uid_t ownUser() override { return 501; }
  std::optional<rules::Ownership> ownership(const fs::path& path) override {
    if (auto it = owners.find(path.string()); it != owners.end()) return it->second;
    return rules::Ownership{0, 0, S_IFDIR | 0755, 2};
  }
  Status pin(const InstallPaths&) override {
    if (pinError) return *pinError;
    return {};
  }
  // Succeeds unless the hook throws, which is how a test makes this step fail.
  Status verify(const fs::path& bundle, const Job&) override {
    record("verify " + bundle.string());
    return {};
  }
  // Kept apart from the log, so checks on the order of changes do not see these calls.
  Status acceptBundle(const fs::path& bundle, const std::string&, const std::string& atLeast) override {
    accepted.push_back(bundle.string() + " >= " + atLeast);
    if (rejectedBundles.count(bundle.string())) return invalid("Application signature rejected");
    return {};
  }
  std::optional<std::string> bundleVersion(const fs::path&) override { return "1.4.1"; }
  bool selfIntact() override { return true; }
  Status lockUpdates(const fs::path& path) override {
    record("lock " + path.string());
    // The attempt is already logged at this point, but locked stays false.
    if (lockHeldElsewhere) return invalid(kUpdateInProgress);
    locked = true;
    return {};
  }
  void unlockUpdates() override { locked = false; }
  Status writeEmptyFile(const fs::path& path) override {
    record("ready " + path.string());
    return {};
  }
  bool processAnswers(pid_t) override { return parentRunsForever; }
  bool exists(const fs::path& path) override { return existing.count(path.string()) > 0; }
  std::optional<mode_t> entryType(const fs::path& path) override {
    auto it = types.find(path.string());
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  Status copyBundle(const fs::path& from, const fs::path& to) override {
    record("copy " + from.string() + " " + to.string());
    return {};
  }
  Status publishCopy(const fs::path&) override { return {}; }
  Status makeDurable(const fs::path& tree) override {
    record("durable " + tree.string());
    if (durableError) return *durableError;
    return {};
  }
  // Returns 0 or an errno value, EIO for a pair listed as "from>to".
  int rename(const fs::path& from, const fs::path& to) override {
    record("rename " + from.string() + " " + to.string());
    return failingRenames.count(from.string() + ">" + to.string()) == 0 ? 0 : EIO;
  }
  Exchange exchange(const fs::path& a, const fs::path& b) override {
    // Returns before recording, so an unsupported exchange leaves no trace in the log.
    if (!exchangeSupported) return Exchange::unsupported;
    record("exchange " + a.string() + " " + b.string());
    // A pair listed as failing does not use up one of the exchanges that may still succeed.
    if (exchangesThatSucceed == 0 || failingExchanges.count(a.string() + ">" + b.string()))
      return Exchange::failed;
    if (exchangesThatSucceed != SIZE_MAX) --exchangesThatSucceed;
    return Exchange::done;
  }
  int syncFolder(const fs::path& folder) override {
    record("sync " + folder.string());
    return syncFails ? EIO : 0;
  }
  void removeAll(const fs::path& path) override { record("remove " + path.string()); }
  std::vector<std::string> leftoverBundles() override { return leftovers; }
  bool stillInPlace(const fs::path&) override { return !movedAway; }
  Status recordTrial(const TrialRecord& made) override {
    record("record trial");
    // On this error the earlier trial record, if there is one, stays as it was.
    if (trialError) return *trialError;
    trial = made;
    return {};
  }
  std::optional<TrialRecord> pendingTrial() override { return trial; }
  Status clearTrial() override {
    record("clear trial");
    // Removed before the error is returned, so the caller sees a failure although pendingTrial()
    // is already empty.
    trial.reset();
    if (clearError) return *clearError;
    return {};
  }
  void removeStaleTemporaries(const fs::path&) override {}
  // Arguments tell the two applications apart: a launch with arguments is the new one, a launch
  // without them is the old one being started again. launchError and appExits therefore affect
  // only the new application.
  Result<std::unique_ptr<RunningApp>> launch(const fs::path& bundle,
                                             const std::vector<std::string>& arguments) override {
    std::string entry = "launch " + bundle.string();
    for (const auto& argument : arguments) entry += " " + argument;
    record(entry);
    if (launchError && !arguments.empty()) return *launchError;
    appRunning = !appExits || arguments.empty();
    return std::unique_ptr<RunningApp>(
        std::make_unique<FakeApp>(*this, arguments.empty() ? "old" : "new"));
  }
  // Gives the same text for every path. The call goes to the hook but not to the log, and the hook
  // runs first, so it can set healthText just before it is returned.
  std::optional<std::string> readFile(const fs::path& path) override {
    if (hook) hook("read " + path.string());
    return healthText;
  }
  Status write(const Document& document, const std::string& path) override {
    record("write " + path);
    // Stored even when the write is about to fail, so written holds the last document tried and
    // not only those that succeeded.
    written[path] = document;
    if (auto it = failingWrites.find(path); it != failingWrites.end()) return it->second;
    if (writeError) return *writeError;
    return {};
  }
  std::map<std::string, Document> written;  // the last document written to each path
  Clock& clock() override { return fakeClock; }

  void record(std::string entry) {
    // Logged before the hook runs, so a call that throws still appears in the log.
    log.push_back(entry);
    if (hook) hook(entry);
  }
};

inline bool FakeApp::isRunning() { return name_ == "new" ? system_.appRunning : true; }
// Goes straight to the log, so the hook does not run. With appIgnoresTerm set, signal 15 is logged
// and changes nothing, while 9 clears appRunning.
inline void FakeApp::signal(int signal) {
  system_.log.push_back(name_ + " signal " + std::to_string(signal));
  if (signal == 9 || !system_.appIgnoresTerm) system_.appRunning = false;
}
inline void FakeApp::release() { system_.log.push_back(name_ + " released"); }

}  // namespace plovane::updater::testing
