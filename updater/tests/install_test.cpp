// The transaction against a recording fake of the operating system: every failure branch,
// the order of the swap, stop and rollback steps, and both waits on a fake clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "install.h"
#include "update_error.h"

namespace plovane::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNew = "/apps/.Plovane-update-" + kNonce + ".new.app";
const std::string kOld = "/apps/.Plovane-update-" + kNonce + ".old.app";
const std::string kFailed = "/apps/.Plovane-update-" + kNonce + ".failed.app";

Job sampleJob() {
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

class FakeSystem;

class FakeApp final : public RunningApp {
 public:
  FakeApp(FakeSystem& system, std::string name) : system_(system), name_(std::move(name)) {}
  bool isRunning() override;
  void signal(int signal) override;
  void release() override;

 private:
  FakeSystem& system_;
  std::string name_;
};

class FakeSystem final : public InstallSystem {
 public:
  // What the fake does.
  bool parentRunsForever = false;
  std::set<std::string> failingRenames;  // "from>to"
  std::set<std::string> existing;
  std::optional<Error> launchError;
  std::optional<Error> writeError;
  std::optional<std::string> healthText;
  bool appExits = false;        // the new application ends at once
  bool appIgnoresTerm = false;  // only SIGKILL stops it
  bool appRunning = false;

  // What happened.
  std::vector<std::string> log;
  Clock::time_point clock{};

  pid_t ownPid() override { return 100; }
  std::optional<fs::path> resolved(const fs::path& path) override { return path.lexically_normal(); }
  bool writable(const fs::path&) override { return true; }
  Status verify(const fs::path& bundle, const Job&) override {
    log.push_back("verify " + bundle.string());
    return {};
  }
  bool selfIntact() override { return true; }
  Status writeEmptyFile(const fs::path& path) override {
    log.push_back("ready " + path.string());
    return {};
  }
  bool processAnswers(pid_t) override { return parentRunsForever; }
  bool exists(const fs::path& path) override { return existing.count(path.string()) > 0; }
  Status copyBundle(const fs::path& from, const fs::path& to) override {
    log.push_back("copy " + from.string() + " " + to.string());
    return {};
  }
  bool rename(const fs::path& from, const fs::path& to) override {
    log.push_back("rename " + from.string() + " " + to.string());
    return failingRenames.count(from.string() + ">" + to.string()) == 0;
  }
  void removeAll(const fs::path& path) override { log.push_back("remove " + path.string()); }
  Result<std::unique_ptr<RunningApp>> launch(const fs::path& bundle,
                                             const std::vector<std::string>& arguments) override {
    std::string entry = "launch " + bundle.string();
    for (const auto& argument : arguments) entry += " " + argument;
    log.push_back(entry);
    if (launchError && !arguments.empty()) return *launchError;
    appRunning = !appExits || arguments.empty();
    return std::unique_ptr<RunningApp>(
        std::make_unique<FakeApp>(*this, arguments.empty() ? "old" : "new"));
  }
  std::optional<std::string> readFile(const fs::path&) override { return healthText; }
  Status write(const Document& document, const std::string& path) override {
    log.push_back("write " + path);
    if (writeError) return *writeError;
    return {};
  }
  Clock::time_point now() override { return clock; }
  void sleep(Clock::duration duration) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    clock += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

bool FakeApp::isRunning() { return name_ == "new" ? system_.appRunning : true; }
void FakeApp::signal(int signal) {
  system_.log.push_back(name_ + " signal " + std::to_string(signal));
  if (signal == 9 || !system_.appIgnoresTerm) system_.appRunning = false;
}
void FakeApp::release() { system_.log.push_back(name_ + " released"); }

std::string healthy() { return R"({"nonce":")" + kNonce + R"(","version":"1.4.2"})"; }

std::string textOf(const Status& status) { return status.ok() ? "ok" : errorText(status.error()); }

TEST(Install, CommitsInOrder) {
  FakeSystem system;
  system.healthText = healthy();
  Status status = install(sampleJob(), system);
  EXPECT_EQ(textOf(status), "ok");
  EXPECT_THAT(system.log,
              ElementsAre("verify /jobs/1/stage/Plovane.app", "ready /jobs/1/ready",
                          "copy /jobs/1/stage/Plovane.app " + kNew, "verify " + kNew,
                          "rename /apps/Plovane.app " + kOld, "rename " + kNew + " /apps/Plovane.app",
                          "launch /apps/Plovane.app --plovane-updated=" + kNonce,
                          "write /out/result.json", "remove " + kOld,
                          "remove /jobs/1/stage/Plovane.app", "new released", "remove " + kNew));
}

TEST(Install, FailuresBeforeTheSwapLeaveTheApplicationInPlace) {
  struct Case {
    const char* name;
    void (*arrange)(FakeSystem&);
    std::string error;
  };
  const Case cases[] = {
      {"leftover backup", [](FakeSystem& s) { s.existing.insert(kOld); },
       R"(invalid("Update destination exists"))"},
      {"leftover copy", [](FakeSystem& s) { s.existing.insert(kNew); },
       R"(invalid("Update destination exists"))"},
      {"preserve fails",
       [](FakeSystem& s) { s.failingRenames.insert("/apps/Plovane.app>" + kOld); },
       R"(invalid("Unable to preserve installed application"))"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    c.arrange(system);
    EXPECT_EQ(textOf(install(sampleJob(), system)), c.error) << c.name;
    EXPECT_THAT(system.log, Not(Contains("rename " + kNew + " /apps/Plovane.app"))) << c.name;
    EXPECT_THAT(system.log, Not(Contains(::testing::StartsWith("launch")))) << c.name;
    EXPECT_THAT(system.log, Not(Contains("remove " + kOld))) << c.name;
  }
}

TEST(Install, FailedInstallRenameMovesTheBackupBack) {
  FakeSystem system;
  system.failingRenames.insert(kNew + ">/apps/Plovane.app");
  EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Unable to install application"))");
  EXPECT_THAT(system.log, IsSupersetOf({"rename " + kOld + " /apps/Plovane.app", "remove " + kNew}));
  EXPECT_EQ(system.log.back(), "remove " + kNew);
}

TEST(Install, ParentThatNeverExitsTimesOutAfter180Seconds) {
  FakeSystem system;
  system.parentRunsForever = true;
  EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Download shutdown timed out"))");
  EXPECT_EQ(system.sleeps.size(), 1800u);
  EXPECT_EQ(system.sleeps.front(), std::chrono::milliseconds(100));
  EXPECT_EQ(system.log.back(), "ready /jobs/1/ready");
}

// Each way into the rollback: what the application goes through and the error reported.
TEST(Install, RollsBackFromLaunchHealthAndCommit) {
  const std::vector<std::string> restore = {
      "rename /apps/Plovane.app " + kFailed, "rename " + kOld + " /apps/Plovane.app",
      "remove " + kFailed, "launch /apps/Plovane.app", "old released", "remove " + kNew};
  auto tail = [](const std::vector<std::string>& log, std::size_t n) {
    return std::vector<std::string>(log.end() - static_cast<long>(n), log.end());
  };

  {  // the new application cannot be started
    FakeSystem system;
    system.launchError = Error{"spawn failed", std::make_error_code(std::errc::permission_denied)};
    EXPECT_EQ(textOf(install(sampleJob(), system)), "spawn failed");
    EXPECT_EQ(tail(system.log, restore.size()), restore);
  }
  {  // it ends at once: no 60-second wait, nothing left to stop
    FakeSystem system;
    system.appExits = true;
    EXPECT_EQ(textOf(install(sampleJob(), system)),
              R"(invalid("Updated application did not start"))");
    EXPECT_TRUE(system.sleeps.empty());
    EXPECT_THAT(system.log, Not(Contains(::testing::HasSubstr("signal"))));
    EXPECT_EQ(tail(system.log, restore.size()), restore);
  }
  {  // it runs but never reports (a numeric entry never counts): terminate, 2 s, kill
    FakeSystem system;
    system.appIgnoresTerm = true;
    system.healthText = R"({"nonce":")" + kNonce + R"(","version":"1.4.2","n":1})";
    EXPECT_EQ(textOf(install(sampleJob(), system)),
              R"(invalid("Updated application did not start"))");
    ASSERT_EQ(system.sleeps.size(), 301u);  // 300 polls of 200 ms, then the grace
    EXPECT_EQ(system.sleeps.front(), std::chrono::milliseconds(200));
    EXPECT_EQ(system.sleeps.back(), std::chrono::milliseconds(2000));
    std::vector<std::string> expected = {"new signal 15", "new signal 9"};
    expected.insert(expected.end(), restore.begin(), restore.end());
    EXPECT_EQ(tail(system.log, expected.size()), expected);
  }
  {  // healthy, but the success document cannot be stored: stop it before the old one starts
    FakeSystem system;
    system.healthText = healthy();
    system.writeError = Error{"disk full", std::make_error_code(std::errc::no_space_on_device)};
    EXPECT_EQ(textOf(install(sampleJob(), system)), "disk full");
    std::vector<std::string> expected = {"write /out/result.json", "new signal 15"};
    expected.insert(expected.end(), restore.begin(), restore.end());
    EXPECT_EQ(tail(system.log, expected.size()), expected);
    EXPECT_THAT(system.log, Not(Contains("remove /jobs/1/stage/Plovane.app")));
  }
}

TEST(Install, RollbackStopsAtTheFirstRenameThatFails) {
  for (const std::string& failing :
       {"/apps/Plovane.app>" + kFailed, kOld + ">/apps/Plovane.app"}) {
    FakeSystem system;
    system.appExits = true;
    system.failingRenames.insert(failing);
    EXPECT_EQ(textOf(install(sampleJob(), system)),
              R"(invalid("Updated application did not start"))")
        << failing;
    EXPECT_THAT(system.log, Not(Contains("launch /apps/Plovane.app"))) << failing;
    EXPECT_THAT(system.log, Not(Contains("remove " + kFailed))) << failing;
    EXPECT_EQ(system.log.back(), "remove " + kNew);
  }
}

}  // namespace
}  // namespace plovane::updater
