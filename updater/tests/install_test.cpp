// The transaction against a recording fake of the operating system: every failure branch,
// the order of syncs, exchanges and renames, stop and rollback steps, and both waits on a
// fake clock. Where the swap matters, each case runs with an atomic exchange and without.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fake_system.h"
#include "real_system.h"
#include "temp_dir.h"
#include "temporary_names.h"

namespace plovane::updater::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kApp = "/apps/Plovane.app";
const std::string kStaged = "/jobs/1/stage/Plovane.app";

std::string textOf(const Status& status) { return status.ok() ? "ok" : errorText(status.error()); }

std::vector<std::string> tail(const std::vector<std::string>& log, std::size_t n) {
  if (n > log.size()) return log;
  return std::vector<std::string>(log.end() - static_cast<long>(n), log.end());
}

enum class Swap { exchange, renames };
const Swap kBothSwaps[] = {Swap::exchange, Swap::renames};
const char* nameOf(Swap swap) { return swap == Swap::exchange ? "exchange" : "two renames"; }

FakeSystem systemFor(Swap swap) {
  FakeSystem system;
  system.exchangeSupported = swap == Swap::exchange;
  return system;
}

// The swap as logged: the copy is on disk and the trial recorded before the installed bundle
// moves, and every rename or exchange is followed by a sync of the application folder.
std::vector<std::string> swapSteps(Swap swap) {
  if (swap == Swap::exchange)
    return {"durable " + kNew, "record trial", "exchange " + kNew + " " + kApp, "sync /apps",
            "rename " + kNew + " " + kOld, "sync /apps"};
  return {"durable " + kNew, "record trial", "rename " + kApp + " " + kOld, "sync /apps",
          "rename " + kNew + " " + kApp, "sync /apps"};
}

// The old bundle put back, as logged.
std::vector<std::string> putBackSteps(Swap swap) {
  std::vector<std::string> steps =
      swap == Swap::exchange
          ? std::vector<std::string>{"exchange " + kApp + " " + kOld, "sync /apps",
                                     "rename " + kOld + " " + kFailed, "sync /apps"}
          : std::vector<std::string>{"rename " + kApp + " " + kFailed, "sync /apps",
                                     "rename " + kOld + " " + kApp, "sync /apps"};
  steps.push_back("remove " + kFailed);
  return steps;
}

// What ends every failure that leaves the old bundle in place after the parent has gone:
// the clean-up of the private copy's path, then the old application started again.
const std::vector<std::string> kRestart = {"remove " + kNew, "launch " + kApp, "old released"};

// A complete rollback as logged, to the restart of the old application.
std::vector<std::string> restoreSteps(Swap swap) {
  std::vector<std::string> steps = putBackSteps(swap);
  steps.push_back("clear trial");
  steps.insert(steps.end(), kRestart.begin(), kRestart.end());
  return steps;
}

TEST(Install, CommitsInOrderWithTheCopyDurableBeforeTheSwap) {
  for (Swap swap : kBothSwaps) {
    SCOPED_TRACE(nameOf(swap));
    FakeSystem system = systemFor(swap);
    system.healthText = healthy();
    EXPECT_EQ(textOf(install(sampleJob(), system)), "ok");
    std::vector<std::string> expected = {"verify " + kStaged, "lock /apps",
                                         "ready /jobs/1/ready", "copy " + kStaged + " " + kNew,
                                         "verify " + kNew};
    for (const auto& step : swapSteps(swap)) expected.push_back(step);
    // The record is settled before the success document: a kill after it finds nothing to undo.
    expected.insert(expected.end(),
                    {"launch " + kApp + " --plovane-updated=" + kNonce, "clear trial",
                     "write /out/result.json", "remove " + kOld, "remove " + kStaged,
                     "new released", "remove " + kNew});
    EXPECT_THAT(system.log, ElementsAreArray(expected));
    EXPECT_FALSE(system.locked) << "the lock is let go at the end";
  }
}

// A move of the swap that cannot be shown to be on disk fails like a move that failed: the
// old bundle is put back and started again, and nothing is committed.
TEST(Install, SwapThatCannotBeMadeDurableFailsAndPutsTheOldBundleBack) {
  struct Case {
    const char* name;
    Swap swap;
    std::size_t syncsThatSucceed;
    std::string error;
    std::vector<std::string> after;  // the log from the failed sync on
  };
  const std::string preserve = R"(invalid("Unable to preserve installed application"))";
  const std::string unableToInstall = R"(invalid("Unable to install application"))";
  std::vector<std::string> afterSecond = {"sync /apps"};
  for (const auto& step : putBackSteps(Swap::exchange)) afterSecond.push_back(step);
  afterSecond.insert(afterSecond.end(), {"clear trial", "remove " + kNew, "launch " + kApp, "old released"});
  const Case cases[] = {
      {"after the exchange", Swap::exchange, 0, preserve,
       {"sync /apps", "exchange " + kNew + " " + kApp, "sync /apps", "clear trial", "remove " + kNew,
        "launch " + kApp, "old released"}},
      {"after the rename to the backup name", Swap::exchange, 1, unableToInstall, afterSecond},
      {"after setting the old bundle aside", Swap::renames, 0, preserve,
       {"sync /apps", "rename " + kOld + " " + kApp, "sync /apps", "clear trial", "remove " + kNew,
        "launch " + kApp, "old released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system = systemFor(c.swap);
    system.healthText = healthy();
    std::size_t syncs = 0;
    system.hook = [&](const std::string& call) {
      if (call == "sync /apps" && syncs++ >= c.syncsThatSucceed) system.syncFails = true;
      else if (call == "sync /apps") system.syncFails = false;
    };
    EXPECT_EQ(textOf(install(sampleJob(), system)), c.error);
    EXPECT_EQ(tail(system.log, c.after.size()), c.after);
    EXPECT_THAT(system.log, Not(Contains(HasSubstr("--plovane-updated"))));
    EXPECT_THAT(system.log, Not(Contains("remove " + kStaged)));
  }
}

TEST(Install, FailuresBeforeTheSwapLeaveTheApplicationInPlace) {
  struct Case {
    const char* name;
    void (*arrange)(FakeSystem&);
    std::string error;
  };
  const Case cases[] = {
      {"another updater holds the lock", [](FakeSystem& s) { s.lockHeldElsewhere = true; },
       R"(invalid("Another update is in progress"))"},
      {"leftover backup", [](FakeSystem& s) { s.existing.insert(kOld); },
       R"(invalid("Update destination exists"))"},
      {"leftover copy", [](FakeSystem& s) { s.existing.insert(kNew); },
       R"(invalid("Update destination exists"))"},
      {"the copy cannot be made durable",
       [](FakeSystem& s) { s.durableError = Error{"I/O error", std::make_error_code(std::errc::io_error)}; },
       "I/O error"},
      {"exchange fails", [](FakeSystem& s) { s.failingExchanges.insert(kNew + ">" + kApp); },
       R"(invalid("Unable to preserve installed application"))"},
      {"first rename fails without exchange",
       [](FakeSystem& s) {
         s.exchangeSupported = false;
         s.failingRenames.insert(kApp + ">" + kOld);
       },
       R"(invalid("Unable to preserve installed application"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    c.arrange(system);
    EXPECT_EQ(textOf(install(sampleJob(), system)), c.error);
    EXPECT_THAT(system.log, Not(Contains("rename " + kNew + " " + kApp)));
    EXPECT_THAT(system.log, Not(Contains("rename " + kNew + " " + kOld)));
    EXPECT_THAT(system.log, Not(Contains(HasSubstr("--plovane-updated"))));
    EXPECT_THAT(system.log, Not(Contains("remove " + kOld)));
    EXPECT_FALSE(system.trial) << "no trial record outlives a failure that left the old bundle";
    // Past the ready file the desktop application has quit: it is started again.
    if (c.name != std::string("another updater holds the lock")) {
      EXPECT_EQ(tail(system.log, 2), (std::vector<std::string>{"launch " + kApp, "old released"}));
    }
  }
  FakeSystem locked;
  locked.lockHeldElsewhere = true;
  (void)install(sampleJob(), locked);
  EXPECT_EQ(locked.log, (std::vector<std::string>{"verify " + kStaged, "lock /apps"}))
      << "a second updater changes nothing, not even the ready file";
}

TEST(Install, FailedInstallPutsTheOldBundleBack) {
  {  // two renames: the backup is renamed back
    FakeSystem system = systemFor(Swap::renames);
    system.failingRenames.insert(kNew + ">" + kApp);
    EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Unable to install application"))");
    EXPECT_THAT(tail(system.log, 7),
                ElementsAreArray(std::vector<std::string>{"rename " + kNew + " " + kApp, "rename " + kOld + " " + kApp,
                                  "sync /apps", "clear trial", "remove " + kNew, "launch " + kApp, "old released"}));
  }
  {  // exchanged, but the old bundle cannot take the backup name: exchange back
    FakeSystem system;
    system.failingRenames.insert(kNew + ">" + kOld);
    EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Unable to install application"))");
    EXPECT_THAT(tail(system.log, 7),
                ElementsAreArray(std::vector<std::string>{"rename " + kNew + " " + kOld, "exchange " + kNew + " " + kApp,
                                  "sync /apps", "clear trial", "remove " + kNew, "launch " + kApp, "old released"}));
  }
  {  // ... and the exchange back fails too: the private copy's path now holds the old bundle,
     // so it is not deleted
    FakeSystem system;
    system.failingRenames.insert(kNew + ">" + kOld);
    system.exchangesThatSucceed = 1;
    EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Unable to install application"))");
    EXPECT_EQ(system.log.back(), "exchange " + kNew + " " + kApp);
    EXPECT_THAT(system.log, Not(Contains("remove " + kNew)));
    EXPECT_TRUE(system.trial) << "kept, so that the next run puts the old bundle back";
  }
}

TEST(Install, ParentThatNeverExitsTimesOutAfter180Seconds) {
  FakeSystem system;
  system.parentRunsForever = true;
  EXPECT_EQ(textOf(install(sampleJob(), system)), R"(invalid("Download shutdown timed out"))");
  EXPECT_EQ(system.fakeClock.sleeps.size(), 1800u);
  EXPECT_EQ(system.fakeClock.sleeps.front(), std::chrono::milliseconds(100));
  EXPECT_EQ(system.log.back(), "ready /jobs/1/ready");
}

// Each way into the rollback: what the application goes through and the error reported.
TEST(Install, RollsBackFromLaunchHealthAndCommit) {
  for (Swap swap : kBothSwaps) {
    SCOPED_TRACE(nameOf(swap));
    const std::vector<std::string> restore = restoreSteps(swap);
    {  // the new application cannot be started
      FakeSystem system = systemFor(swap);
      system.launchError = Error{"spawn failed", std::make_error_code(std::errc::permission_denied)};
      EXPECT_EQ(textOf(install(sampleJob(), system)), "spawn failed");
      EXPECT_EQ(tail(system.log, restore.size()), restore);
    }
    {  // it ends at once: no 60-second wait, nothing left to stop
      FakeSystem system = systemFor(swap);
      system.appExits = true;
      EXPECT_EQ(textOf(install(sampleJob(), system)),
                R"(invalid("Updated application did not start"))");
      EXPECT_TRUE(system.fakeClock.sleeps.empty());
      EXPECT_THAT(system.log, Not(Contains(HasSubstr("signal"))));
      EXPECT_EQ(tail(system.log, restore.size()), restore);
    }
    {  // it runs but never reports (a numeric entry never counts): terminate, 2 s, kill
      FakeSystem system = systemFor(swap);
      system.appIgnoresTerm = true;
      system.healthText = R"({"nonce":")" + kNonce + R"(","version":"1.4.2","n":1})";
      EXPECT_EQ(textOf(install(sampleJob(), system)),
                R"(invalid("Updated application did not start"))");
      ASSERT_EQ(system.fakeClock.sleeps.size(), 301u);  // 300 polls of 200 ms, then the grace
      EXPECT_EQ(system.fakeClock.sleeps.front(), std::chrono::milliseconds(200));
      EXPECT_EQ(system.fakeClock.sleeps.back(), std::chrono::milliseconds(2000));
      std::vector<std::string> expected = {"new signal 15", "new signal 9"};
      expected.insert(expected.end(), restore.begin(), restore.end());
      EXPECT_EQ(tail(system.log, expected.size()), expected);
    }
    {  // healthy, but the success document cannot be stored: the record is written again for
       // the rollback, and the new application stopped before the old one starts
      FakeSystem system = systemFor(swap);
      system.healthText = healthy();
      system.writeError = Error{"disk full", std::make_error_code(std::errc::no_space_on_device)};
      EXPECT_EQ(textOf(install(sampleJob(), system)), "disk full");
      std::vector<std::string> expected = {"write /out/result.json", "record trial", "new signal 15"};
      expected.insert(expected.end(), restore.begin(), restore.end());
      EXPECT_EQ(tail(system.log, expected.size()), expected);
      EXPECT_THAT(system.log, Not(Contains("remove " + kStaged)));
    }
    {  // healthy, but the record's removal is not known to be on disk: written again before
       // the rollback, so that a kill during it leaves the record for the next run
      FakeSystem system = systemFor(swap);
      system.healthText = healthy();
      system.clearError = Error{"flush failed", std::make_error_code(std::errc::io_error)};
      bool recordedAtRollback = false;
      system.hook = [&](const std::string& call) {
        // The first move of the rollback, by exchange or by renames.
        if (call == "exchange " + kApp + " " + kOld || call == "rename " + kApp + " " + kFailed)
          recordedAtRollback = system.trial.has_value();
      };
      EXPECT_EQ(textOf(install(sampleJob(), system)), "flush failed");
      EXPECT_TRUE(recordedAtRollback);
      EXPECT_THAT(system.log, Not(Contains("write /out/result.json")));
    }
    {  // healthy, but the path no longer reaches the held folder and bundle: no success is
       // reported for what is not at the application's path; rolled back in the held folder
      FakeSystem system = systemFor(swap);
      system.healthText = healthy();
      system.movedAway = true;
      EXPECT_THAT(textOf(install(sampleJob(), system)), HasSubstr("Code=116 "));
      std::vector<std::string> expected = {"new signal 15"};
      expected.insert(expected.end(), restore.begin(), restore.end());
      EXPECT_EQ(tail(system.log, expected.size()), expected);
      EXPECT_THAT(system.log, Not(Contains("write /out/result.json")));
    }
  }
}

TEST(Install, UnexpectedExceptionAfterTheSwapRollsBack) {
  struct Case {
    const char* name;
    std::string throwAt;
    bool started;
  };
  const Case cases[] = {
      {"while starting", "launch " + kApp + " --plovane-updated=" + kNonce, false},
      {"during the health wait", "read /jobs/1/healthy.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.hook = [&](const std::string& call) {
      if (call == c.throwAt) throw std::runtime_error("boom");
    };
    EXPECT_EQ(textOf(install(sampleJob(), system)), "unexpected internal error: boom");
    const auto restore = restoreSteps(Swap::exchange);
    EXPECT_EQ(tail(system.log, restore.size()), restore);
    EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "new signal 15"), c.started ? 1 : 0);
  }
}

// A rollback move that fails is tried again, an exchange that fails gives way to two renames,
// and a rollback that still cannot finish starts whatever whole, accepted bundle is at the
// application path and keeps the record for the next run.
TEST(Install, RollbackThatCannotFinishKeepsAnApplicationAtThePath) {
  const std::string didNotStart = R"(invalid("Updated application did not start"))";
  {  // two renames, the first fails twice: nothing moved, the rejected bundle is started
    FakeSystem system = systemFor(Swap::renames);
    system.appExits = true;
    system.failingRenames.insert(kApp + ">" + kFailed);
    EXPECT_EQ(textOf(install(sampleJob(), system)), didNotStart);
    EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "rename " + kApp + " " + kFailed), 2);
    EXPECT_THAT(system.log, Not(Contains("remove " + kFailed)));
    EXPECT_THAT(system.accepted, Contains(kApp + " >= "));
    EXPECT_THAT(tail(system.log, 3), ElementsAreArray(std::vector<std::string>{
                                         "launch " + kApp, "old released", "remove " + kNew}));
    EXPECT_TRUE(system.trial);
  }
  {  // two renames, the second fails twice: the rejected bundle goes back to the path
    FakeSystem system = systemFor(Swap::renames);
    system.appExits = true;
    system.failingRenames.insert(kOld + ">" + kApp);
    EXPECT_EQ(textOf(install(sampleJob(), system)), didNotStart);
    EXPECT_THAT(system.log, IsSupersetOf({"rename " + kApp + " " + kFailed, "rename " + kFailed + " " + kApp}));
    EXPECT_THAT(tail(system.log, 3), ElementsAreArray(std::vector<std::string>{
                                         "launch " + kApp, "old released", "remove " + kNew}));
    EXPECT_TRUE(system.trial);
  }
  {  // ... and nothing at the path passes the checks: nothing is started
    FakeSystem system = systemFor(Swap::renames);
    system.appExits = true;
    system.failingRenames.insert(kApp + ">" + kFailed);
    system.rejectedBundles.insert(kApp);
    EXPECT_EQ(textOf(install(sampleJob(), system)), didNotStart);
    EXPECT_THAT(system.log, Not(Contains("launch " + kApp)));
    EXPECT_TRUE(system.trial);
  }
  {  // the exchange back fails: two renames finish the rollback
    FakeSystem system;
    system.appExits = true;
    system.failingExchanges.insert(kApp + ">" + kOld);
    EXPECT_EQ(textOf(install(sampleJob(), system)), didNotStart);
    std::vector<std::string> expected = {"exchange " + kApp + " " + kOld};
    for (const auto& step : restoreSteps(Swap::renames)) expected.push_back(step);
    EXPECT_EQ(tail(system.log, expected.size()), expected);
    EXPECT_FALSE(system.trial);
  }
  {  // exchanged back, but the rejected bundle cannot take the failed name: it stays at the
     // backup name, and the restored application is started all the same
    FakeSystem system;
    system.appExits = true;
    system.failingRenames.insert(kOld + ">" + kFailed);
    EXPECT_EQ(textOf(install(sampleJob(), system)), didNotStart);
    EXPECT_THAT(system.log, Not(Contains("remove " + kFailed)));
    EXPECT_THAT(system.log, Not(Contains("remove " + kOld)));
    EXPECT_THAT(tail(system.log, 3), ElementsAreArray(kRestart));
  }
}

// Bundles that are one another, or lie inside one another, once links and second names are
// seen through; and application paths that are not already in resolved form. All are
// refused before anything is read or changed.
TEST(Install, RefusesBundlesThatOverlapOrPathsThatAreNotResolved) {
  struct Case {
    const char* name;
    void (*arrange)(Job&, FakeSystem&);
  };
  const Case cases[] = {
      {"app with ..", [](Job& j, FakeSystem&) { j.app = "/apps/Plovane.app/../Plovane.app"; }},
      {"app with .", [](Job& j, FakeSystem&) { j.app = "/apps/./Plovane.app"; }},
      {"app with a doubled slash", [](Job& j, FakeSystem&) { j.app = "/apps//Plovane.app"; }},
      {"stage is a link to the application folder",
       [](Job&, FakeSystem& s) { s.links["/jobs/1/stage"] = "/apps"; }},
      {"application in a folder named stage, job its parent",
       [](Job& j, FakeSystem&) {
         j.app = "/x/stage/Plovane.app";
         j.job = "/x";
         j.stagedApp = "/x/stage/Plovane.app";
       }},
      {"job folder inside the application",
       [](Job& j, FakeSystem&) {
         j.job = "/apps/Plovane.app/Contents/job";
         j.stagedApp = "/apps/Plovane.app/Contents/job/stage/Plovane.app";
       }},
      {"staged bundle is the application by identity (a second name)",
       [](Job&, FakeSystem& s) { s.identities[kApp] = s.identities[kStaged] = {1, 42}; }},
      {"staged bundle lies inside the application by identity",
       [](Job&, FakeSystem& s) { s.identities[kApp] = s.identities["/jobs/1/stage"] = {1, 42}; }},
      {"application lies inside the staged bundle by identity",
       [](Job&, FakeSystem& s) { s.identities[kStaged] = s.identities["/apps"] = {1, 7}; }},
      {"result file inside the application",
       [](Job& j, FakeSystem&) { j.resultFile = kApp + "/Contents/Resources/result.json"; }},
      {"result file is the application's Info.plist",
       [](Job& j, FakeSystem&) { j.resultFile = kApp + "/Contents/Info.plist"; }},
      {"result file inside the staged bundle",
       [](Job& j, FakeSystem&) { j.resultFile = kStaged + "/Contents/result.json"; }},
      {"result file inside a temporary bundle",
       [](Job& j, FakeSystem&) { j.resultFile = kOld + "/result.json"; }},
      {"result file in the application folder (the trial record's or a bundle's name)",
       [](Job& j, FakeSystem&) { j.resultFile = "/apps/.Plovane-update.trial"; }},
      {"result file is a device", [](Job&, FakeSystem& s) { s.types["/out/result.json"] = S_IFCHR; }},
      {"result file is a FIFO", [](Job&, FakeSystem& s) { s.types["/out/result.json"] = S_IFIFO; }},
      {"result file is a folder", [](Job&, FakeSystem& s) { s.types["/out/result.json"] = S_IFDIR; }},
      {"result file reaches the application folder through a link",
       [](Job& j, FakeSystem& s) {
         j.resultFile = "/out/result.json";
         s.links["/out"] = "/apps";
       }},
      {"others may add entries to the application folder (sticky)",
       [](Job&, FakeSystem& s) { s.owners["/apps"] = {0, 0, S_IFDIR | 01777, 2}; }},
      {"the application folder is another user's",
       [](Job&, FakeSystem& s) { s.owners["/apps"] = {65534, 0, S_IFDIR | 0755, 2}; }},
      {"the root folder is writable by all",
       [](Job&, FakeSystem& s) { s.owners["/"] = {0, 0, S_IFDIR | 0777, 2}; }},
      {"the held application folder is not what was checked, or others can replace it",
       [](Job&, FakeSystem& s) { s.pinError = invalid("Application directory is not writable"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = sampleJob();
    FakeSystem system;
    c.arrange(job, system);
    EXPECT_EQ(textOf(install(job, system)), R"(invalid("Application directory is not writable"))");
    EXPECT_TRUE(system.log.empty());
  }
}

// An update killed on trial, as its record tells it.
const std::string kEarlier(48, 'e');
const std::string kEarlierOld = "/apps/.Plovane-update-" + kEarlier + ".old.app";
const std::string kEarlierNew = "/apps/.Plovane-update-" + kEarlier + ".new.app";
const std::string kEarlierFailed = "/apps/.Plovane-update-" + kEarlier + ".failed.app";
const FileIdentity kOldBundle{1, 10};
const FileIdentity kNewBundle{1, 20};
const TrialRecord kTrial{kEarlier, "1.4.1", "/jobs/0", "/out/earlier.json", kOldBundle, kNewBundle, "1.3.0", {}, {}};

// The log from the lock to the ready file.
std::vector<std::string> recoveryLog(const FakeSystem& system) {
  auto lock = std::find(system.log.begin(), system.log.end(), "lock /apps");
  auto ready = std::find(system.log.begin(), system.log.end(), "ready /jobs/1/ready");
  if (lock == system.log.end()) return {};
  return std::vector<std::string>(lock + 1, ready);
}

// What a killed run left is mended first, under the lock and before the ready file; the run
// then does its own work.
TEST(Install, RecoversWhatAKilledRunLeftBeforeItsOwnWork) {
  const std::vector<std::string> report = {"write /jobs/0/result.json", "write /out/earlier.json",
                                           "clear trial"};
  struct Case {
    const char* name;
    bool appThere;
    std::string oldAt;  // where the old bundle is; empty: at the application path
    std::vector<std::string> moves;
    std::optional<std::string> restored;
    bool earlierRelease = false;
  };
  const Case cases[] = {
      {"killed on trial: the old bundle waits at the backup name", true, kEarlierOld,
       {"exchange " + kApp + " " + kEarlierOld, "sync /apps", "rename " + kEarlierOld + " " + kEarlierFailed,
        "sync /apps", "remove " + kEarlierFailed},
       ".Plovane-update-" + kEarlier + ".old.app"},
      {"killed between the exchange and the rename: the old bundle at the copy's name", true,
       kEarlierNew,
       {"exchange " + kApp + " " + kEarlierNew, "sync /apps", "rename " + kEarlierNew + " " + kEarlierFailed,
        "sync /apps", "remove " + kEarlierFailed},
       ".Plovane-update-" + kEarlier + ".new.app"},
      {"killed between the two renames: no application, the old bundle set aside", false,
       kEarlierOld, {"rename " + kEarlierOld + " " + kApp, "sync /apps"},
       ".Plovane-update-" + kEarlier + ".old.app"},
      {"killed before the swap: the old bundle is in place", true, "", {}, std::nullopt},
      {"a record of an earlier release, which names no bundle on trial", true, kEarlierOld,
       {"exchange " + kApp + " " + kEarlierOld, "sync /apps", "rename " + kEarlierOld + " " + kEarlierFailed,
        "sync /apps", "remove " + kEarlierFailed},
       ".Plovane-update-" + kEarlier + ".old.app", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.trial = kTrial;
    if (c.earlierRelease) system.trial->newBundle = {};
    system.healthText = healthy();
    if (c.appThere) system.existing.insert(kApp);
    if (c.appThere) system.identities[kApp] = c.oldAt.empty() ? kOldBundle : kNewBundle;
    if (!c.oldAt.empty()) system.identities[c.oldAt] = kOldBundle;
    InstallNotes notes;
    EXPECT_EQ(textOf(install(sampleJob(), system, {}, &notes)), "ok");
    EXPECT_EQ(notes.restored, c.restored);
    std::vector<std::string> expected = c.moves;
    expected.insert(expected.end(), report.begin(), report.end());
    EXPECT_EQ(recoveryLog(system), expected);
    if (!c.oldAt.empty()) {
      EXPECT_THAT(system.accepted, Contains(c.oldAt + " >= 1.3.0"))
          << "checked as a staged bundle would be, and no older than recorded";
    }
    const Document& written = system.written.at("/jobs/0/result.json");
    EXPECT_EQ(written.at("success"), DocumentValue(false));
    EXPECT_EQ(written.at("version"), DocumentValue(std::string("1.4.1")));
    EXPECT_EQ(written.at("error"), DocumentValue(std::string(R"(invalid("Updated application did not start"))")));
    if (c.restored) {
      EXPECT_EQ(system.written.at("/out/result.json").at("restored"), DocumentValue(*c.restored));
    }
  }
}

// A record is acted on only as far as it can be trusted: a record whose bundles are not where
// it says is dropped, its result paths pass the job rules before anything is written there,
// and a recovery that cannot settle stops the run before its ready file, keeping the record.
TEST(Install, RecoveryTrustsNothingTheRecordCannotShow) {
  struct Case {
    const char* name;
    void (*arrange)(FakeSystem&);
    std::string error;                 // "ok", or the run's error
    std::vector<std::string> log;      // from the lock to the ready file (or the end)
    bool recordKept;
  };
  const std::string eio = "Error Domain=NSPOSIXErrorDomain Code=5 \"Input/output error\" UserInfo={NSFilePath=";
  const Case cases[] = {
      {"the application was reinstalled by hand: the record tells nothing",
       [](FakeSystem& s) { s.identities[kApp] = {1, 30}; s.identities[kEarlierOld] = kOldBundle; },
       "ok", {"clear trial"}, false},
      {"the old bundle is nowhere: nothing is moved",
       [](FakeSystem& s) { s.identities[kApp] = kNewBundle; }, "ok", {"clear trial"}, false},
      {"result paths inside the application are not written",
       [](FakeSystem& s) {
         s.trial->resultFile = kApp + "/Contents/Info.plist";
         s.identities[kApp] = kOldBundle;
       },
       "ok", {"clear trial"}, false},
      {"a job folder inside the application is not written",
       [](FakeSystem& s) {
         s.trial->job = kApp + "/Contents";
         s.identities[kApp] = kOldBundle;
       },
       "ok", {"clear trial"}, false},
      {"the set-aside bundle fails the checks of a staged one: the run stops",
       [](FakeSystem& s) {
         s.identities[kApp] = kNewBundle;
         s.identities[kEarlierOld] = kOldBundle;
         s.rejectedBundles.insert(kEarlierOld);
       },
       R"(invalid("Application signature rejected"))",
       {"write /jobs/0/result.json", "write /out/earlier.json"}, true},
      {"the old bundle cannot be put back: the run stops",
       [](FakeSystem& s) {
         s.identities[kApp] = kNewBundle;
         s.identities[kEarlierOld] = kOldBundle;
         s.failingExchanges.insert(kApp + ">" + kEarlierOld);
         s.failingRenames.insert(kApp + ">" + kEarlierFailed);
       },
       eio + kApp + "}",
       {"exchange " + kApp + " " + kEarlierOld, "rename " + kApp + " " + kEarlierFailed,
        "rename " + kApp + " " + kEarlierFailed, "write /jobs/0/result.json", "write /out/earlier.json"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.trial = kTrial;
    system.healthText = healthy();
    system.existing.insert(kApp);
    c.arrange(system);
    EXPECT_EQ(textOf(install(sampleJob(), system)), c.error);
    EXPECT_EQ(recoveryLog(system), c.log);
    EXPECT_EQ(system.trial.has_value(), c.recordKept);
    if (c.error != "ok") {
      EXPECT_THAT(system.log, Not(Contains("ready /jobs/1/ready")));
      EXPECT_THAT(system.log, Not(Contains(HasSubstr("launch"))));
    }
  }
}

// Temporary bundles of ended runs are removed once nothing is pending; those of this run's
// nonce are left to its destination test, and nothing is removed or restored while the
// application is missing and no record tells which bundle was installed.
TEST(Install, SweepsTheLeftoversOfEndedRuns) {
  const std::string a = ".Plovane-update-" + std::string(48, 'a') + ".old.app";
  const std::string b = ".Plovane-update-" + std::string(48, 'b') + ".new.app";
  const std::string c = ".Plovane-update-" + std::string(48, 'c') + ".failed.app";
  const std::string own = ".Plovane-update-" + kNonce + ".failed.app";
  {
    FakeSystem system;
    system.healthText = healthy();
    system.existing.insert(kApp);
    system.leftovers = {a, b, c, own};
    EXPECT_EQ(textOf(install(sampleJob(), system)), "ok");
    EXPECT_EQ(recoveryLog(system),
              (std::vector<std::string>{"remove /apps/" + a, "remove /apps/" + b, "remove /apps/" + c}));
  }
  {
    FakeSystem system;
    system.healthText = healthy();
    system.leftovers = {a};
    InstallNotes notes;
    (void)install(sampleJob(), system, {}, &notes);
    EXPECT_FALSE(notes.restored);
    EXPECT_TRUE(recoveryLog(system).empty());
  }
}

// The temporary bundles' names: each kind's name for a nonce, read back as that nonce and
// kind; a name that no job's nonce could have produced is none of the updater's, and the
// application folder's listing (what the sweep removes) holds exactly the updater's names.
TEST(Install, TemporaryBundleNamesAreTheUpdatersOwnOnly) {
  const std::pair<TemporaryKind, std::string> kinds[] = {{TemporaryKind::privateCopy, kNew},
                                                         {TemporaryKind::backup, kOld},
                                                         {TemporaryKind::failed, kFailed}};
  for (const auto& [kind, path] : kinds) {
    const std::string name = temporaryBundleName(kNonce, kind);
    EXPECT_EQ("/apps/" + name, path);
    EXPECT_EQ(temporaryBundleOf(name), (TemporaryBundle{kNonce, kind})) << name;
  }

  plovane::testing::TempDir root{"temporary-names"};
  const fs::path apps = root.path() / "Applications";
  fs::create_directory(apps);
  std::vector<std::string> theUpdaters;
  for (const TemporaryNameRow& row : temporaryNameRows(kNonce)) {
    SCOPED_TRACE(row.name);
    const std::optional<TemporaryBundle> read = temporaryBundleOf(row.name);
    ASSERT_EQ(read.has_value(), row.kind.has_value());
    if (read) {
      EXPECT_EQ(read->kind, *row.kind);
      EXPECT_EQ(temporaryBundleName(read->nonce, read->kind), row.name);
      theUpdaters.push_back(row.name);
    }
    fs::create_directory(apps / row.name);
  }
  InstallPaths paths;
  paths.app = apps / "Plovane.app";
  paths.appFolder = apps;
  paths.jobFolder = root.path() / "job";
  paths.staged = paths.jobFolder / "stage/Plovane.app";
  RealSystem system;
  ASSERT_TRUE(system.pin(paths).ok());
  std::vector<std::string> listed = system.leftoverBundles();
  std::sort(listed.begin(), listed.end());
  std::sort(theUpdaters.begin(), theUpdaters.end());
  EXPECT_EQ(listed, theUpdaters);
}

}  // namespace
}  // namespace plovane::updater::testing
