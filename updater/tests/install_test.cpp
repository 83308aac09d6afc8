// The transaction against a recording fake of the operating system: every failure branch,
// the order of syncs, exchanges and renames, stop and rollback steps, and both waits on a
// fake clock. Where the swap matters, each case runs with an atomic exchange and without.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_system.h"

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
    expected.insert(expected.end(),
                    {"launch " + kApp + " --plovane-updated=" + kNonce, "write /out/result.json",
                     "clear trial", "remove " + kOld, "remove " + kStaged, "new released",
                     "remove " + kNew});
    EXPECT_THAT(system.log, ElementsAreArray(expected));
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
    {  // healthy, but the success document cannot be stored: stop it before the old one starts
      FakeSystem system = systemFor(swap);
      system.healthText = healthy();
      system.writeError = Error{"disk full", std::make_error_code(std::errc::no_space_on_device)};
      EXPECT_EQ(textOf(install(sampleJob(), system)), "disk full");
      std::vector<std::string> expected = {"write /out/result.json", "new signal 15"};
      expected.insert(expected.end(), restore.begin(), restore.end());
      EXPECT_EQ(tail(system.log, expected.size()), expected);
      EXPECT_THAT(system.log, Not(Contains("remove " + kStaged)));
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

TEST(Install, RollbackStopsWhereItsFirstMoveFails) {
  {  // two renames: at either of them, and the old application is not started
    for (const std::string& failing : {kApp + ">" + kFailed, kOld + ">" + kApp}) {
      SCOPED_TRACE(failing);
      FakeSystem system = systemFor(Swap::renames);
      system.appExits = true;
      system.failingRenames.insert(failing);
      EXPECT_EQ(textOf(install(sampleJob(), system)),
                R"(invalid("Updated application did not start"))");
      EXPECT_THAT(system.log, Not(Contains("launch " + kApp)));
      EXPECT_THAT(system.log, Not(Contains("remove " + kFailed)));
      EXPECT_EQ(system.log.back(), "remove " + kNew);
      EXPECT_TRUE(system.trial);
    }
  }
  {  // the exchange back fails: nothing moved, nothing started
    FakeSystem system;
    system.appExits = true;
    system.failingExchanges.insert(kApp + ">" + kOld);
    EXPECT_EQ(textOf(install(sampleJob(), system)),
              R"(invalid("Updated application did not start"))");
    EXPECT_THAT(system.log, Not(Contains("launch " + kApp)));
    EXPECT_THAT(tail(system.log, 2), ElementsAreArray(std::vector<std::string>{"exchange " + kApp + " " + kOld, "remove " + kNew}));
  }
  {  // exchanged back, but the rejected bundle cannot take the failed name: it stays at the
     // backup name, and the restored application is started all the same
    FakeSystem system;
    system.appExits = true;
    system.failingRenames.insert(kOld + ">" + kFailed);
    EXPECT_EQ(textOf(install(sampleJob(), system)),
              R"(invalid("Updated application did not start"))");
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
      {"result file reaches the application folder through a link",
       [](Job& j, FakeSystem& s) {
         j.resultFile = "/out/result.json";
         s.links["/out"] = "/apps";
       }},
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

// What a killed run left is mended first, under the lock and before the ready file; the run
// then does its own work.
TEST(Install, RecoversWhatAKilledRunLeftBeforeItsOwnWork) {
  const std::string earlier(48, 'e');
  const std::string earlierOld = "/apps/.Plovane-update-" + earlier + ".old.app";
  const std::string earlierNew = "/apps/.Plovane-update-" + earlier + ".new.app";
  const std::string earlierFailed = "/apps/.Plovane-update-" + earlier + ".failed.app";
  const FileIdentity oldBundle{1, 10};
  const FileIdentity newBundle{1, 20};
  const TrialRecord trial{earlier, "1.4.1", "/jobs/0", "/out/earlier.json", oldBundle};
  struct Case {
    const char* name;
    bool appThere;
    std::string oldAt;  // where the old bundle is; empty: at the application path
    std::vector<std::string> moves;  // between the lock and the report of the earlier update,
                                     // ending with the clean-up of what the earlier run copied
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      {"killed on trial: the old bundle waits at the backup name", true, earlierOld,
       {"exchange " + kApp + " " + earlierOld, "sync /apps", "rename " + earlierOld + " " + earlierFailed,
        "sync /apps", "remove " + earlierFailed, "remove " + earlierNew},
       ".Plovane-update-" + earlier + ".old.app"},
      {"killed between the exchange and the rename: the old bundle at the copy's name", true,
       earlierNew,
       {"exchange " + kApp + " " + earlierNew, "sync /apps", "rename " + earlierNew + " " + earlierFailed,
        "sync /apps", "remove " + earlierFailed},
       ".Plovane-update-" + earlier + ".new.app"},
      {"killed between the two renames: no application, the old bundle set aside", false,
       earlierOld, {"rename " + earlierOld + " " + kApp, "sync /apps", "remove " + earlierNew},
       ".Plovane-update-" + earlier + ".old.app"},
      {"killed before the swap: the old bundle is in place", true, "", {"remove " + earlierNew},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.trial = trial;
    system.healthText = healthy();
    if (c.appThere) system.existing.insert(kApp);
    if (c.appThere) system.identities[kApp] = c.oldAt.empty() ? oldBundle : newBundle;
    if (!c.oldAt.empty()) system.identities[c.oldAt] = oldBundle;
    InstallNotes notes;
    EXPECT_EQ(textOf(install(sampleJob(), system, {}, &notes)), "ok");
    EXPECT_EQ(notes.restored, c.restored);
    std::vector<std::string> expected = {"lock /apps"};
    expected.insert(expected.end(), c.moves.begin(), c.moves.end());
    expected.insert(expected.end(), {"write /jobs/0/result.json", "write /out/earlier.json",
                                     "clear trial", "ready /jobs/1/ready"});
    auto lock = std::find(system.log.begin(), system.log.end(), "lock /apps");
    ASSERT_NE(lock, system.log.end());
    EXPECT_EQ(std::vector<std::string>(lock, lock + static_cast<long>(expected.size())), expected);
    const Document& report = system.written.at("/jobs/0/result.json");
    EXPECT_EQ(report.at("success"), DocumentValue(false));
    EXPECT_EQ(report.at("version"), DocumentValue(std::string("1.4.1")));
    EXPECT_EQ(report.at("error"), DocumentValue(std::string(R"(invalid("Updated application did not start"))")));
    if (c.restored) {
      EXPECT_EQ(system.written.at("/out/result.json").at("restored"), DocumentValue(*c.restored));
    }
  }
}

TEST(Install, PutsBackTheOneWholeSetAsideBundleWhereTheApplicationIsMissing) {
  const std::string a = ".Plovane-update-" + std::string(48, 'a') + ".old.app";
  const std::string b = ".Plovane-update-" + std::string(48, 'b') + ".old.app";
  struct Case {
    const char* name;
    std::vector<std::string> whole;
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      {"one whole, one broken", {a}, a},
      {"two whole: which one was installed is not known", {a, b}, std::nullopt},
      {"none whole", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.healthText = healthy();
    system.setAside = {a, b};
    for (const std::string& name : c.whole) system.wholeBundles.insert("/apps/" + name);
    InstallNotes notes;
    (void)install(sampleJob(), system, {}, &notes);
    EXPECT_EQ(notes.restored, c.restored);
    if (c.restored) {
      EXPECT_THAT(system.log, Contains("rename /apps/" + *c.restored + " " + kApp));
    } else {
      EXPECT_THAT(system.log, Not(Contains(HasSubstr("rename /apps/.Plovane-update-a"))));
      EXPECT_THAT(system.log, Not(Contains(HasSubstr("rename /apps/.Plovane-update-b"))));
    }
  }
}

}  // namespace
}  // namespace plovane::updater::testing
