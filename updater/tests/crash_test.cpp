// Kills the updater with SIGKILL at every named point of the transaction and checks that a
// complete, validly signed application bundle is always left at the application path or at
// the backup path. The updater used here is the test build with stop points
// (PLOVANE_UPDATER_STOP_AT): it stops itself at the point, and the test kills it there.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "fixture.h"

namespace plovane::updater::testing {
namespace {

std::string stateOf(const fs::path& bundle) {
  if (!fs::exists(fs::symlink_status(bundle))) return "-";
  if (validBundle(bundle, "1.0.0")) return "old";
  if (validBundle(bundle, "2.0.0")) return "new";
  return "partial";
}

// Waits for the updater to stop itself; false if it ended or did not get there in time.
bool waitUntilStopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t rc = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (rc == pid) return WIFSTOPPED(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct CrashPoint {
  const char* point;
  const char* step;
  const char* newMode;  // how the new application behaves in this run
  bool exchange = true;  // false: the file system offers no atomic exchange
};

TEST(CrashSafety, SomeWholeSignedApplicationSurvivesAKillAtEveryPoint) {
  const CrashPoint points[] = {
      {"ready", "5 ready file written", "healthy"},
      {"copy", "9 before the copy", "healthy"},
      {"copy-file#1", "9 copy, first entry", "healthy"},
      {"copy-file#20", "9 copy, midway", "healthy"},
      {"verify-copy", "10 copy verified next", "healthy"},
      {"sync-copy", "10 copy verified, flushed next", "healthy"},
      {"preserve", "11 copy on disk, before the exchange", "healthy"},
      {"exchanged", "11 exchanged, old not yet at the backup name", "healthy"},
      {"installed", "13 swapped, not started", "healthy"},
      {"launched", "14 started, health wait", "silent"},
      {"health-poll#3", "14 health wait, third poll", "silent"},
      {"commit", "15 healthy, before the commit", "healthy"},
      {"committed", "16 committed, before deletions", "healthy"},
      {"backup-deleted", "16 backup deleted", "healthy"},
      {"rollback", "rollback before the exchange back", "exit"},
      {"rollback-exchanged", "rollback exchanged, new at the backup name", "exit"},
      {"rollback-renamed", "rollback new at the failed name", "exit"},
      {"rollback-cleaned", "rollback failed deleted", "exit"},
      // Without an atomic exchange: two renames each way.
      {"preserve", "11 (renames) before the first rename", "healthy", false},
      {"install", "12 (renames) between the two renames", "healthy", false},
      {"installed", "13 (renames) swapped, not started", "healthy", false},
      {"rollback", "rollback (renames) before set-aside", "exit", false},
      {"rollback-set-aside", "rollback (renames) new set aside", "exit", false},
      {"rollback-restored", "rollback (renames) old restored", "exit", false},
      {"rollback-cleaned", "rollback (renames) failed deleted", "exit", false},
  };

  const fs::path updater = signedUpdater("tests/PlovaneUpdater-crashpoints");
  std::cout << "point | step | app | backup | private copy | failed | staged\n";
  for (const CrashPoint& p : points) {
    SCOPED_TRACE(p.point);
    AppRecipe newApp = Scene::newVersion();
    newApp.mode = p.newMode;
    newApp.fillerFiles = 40;
    Scene scene({}, newApp);
    scene.writeJob();
    std::vector<std::string> environment = {std::string("PLOVANE_UPDATER_STOP_AT=") + p.point};
    if (!p.exchange) environment.push_back("PLOVANE_UPDATER_NO_EXCHANGE=1");
    pid_t pid = scene.start(updater, environment);
    const bool stopped = waitUntilStopped(pid);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(stopped) << "the updater did not reach " << p.point;

    const std::string app = stateOf(scene.app);
    const std::string backup = stateOf(scene.temporary("old"));
    std::cout << p.point << " | " << p.step << " | " << app << " | " << backup << " | "
              << stateOf(scene.temporary("new")) << " | " << stateOf(scene.temporary("failed"))
              << " | " << stateOf(scene.staged) << "\n";
    EXPECT_TRUE(app == "old" || app == "new" || backup == "old")
        << "app " << app << ", backup " << backup;
    EXPECT_NE(app, "partial");
    // With an exchange, the application path is never empty.
    if (p.exchange) {
      EXPECT_NE(app, "-");
    }
  }
}

}  // namespace
}  // namespace plovane::updater::testing
