// Kills the updater with SIGKILL at every named point of the transaction and checks that a
// complete, validly signed application bundle is always left at the application path or at
// the backup path, and that the next update in the same folder then installs, undoes no
// commit and leaves no temporary bundle. The updater used here is the test build with stop points
// (PLOVANE_UPDATER_STOP_AT): it stops itself at the point, and the test kills it there.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include "fixture.h"

namespace plovane::updater::testing {
namespace {

std::string stateOf(const fs::path& bundle) {
  if (!fs::exists(fs::symlink_status(bundle))) return "-";
  if (validBundle(bundle, "1.0.0")) return "old";
  if (validBundle(bundle, "2.0.0")) return "new";
  return "partial";
}

// Waits for the updater to stop itself at its point; false if it ended instead.
bool waitUntilStopped(pid_t pid) {
  int status = 0;
  pid_t rc;
  do rc = waitpid(pid, &status, WUNTRACED);
  while (rc < 0 && errno == EINTR);
  return rc == pid && WIFSTOPPED(status);
}

struct CrashPoint {
  const char* point;
  const char* step;
  const char* newMode;  // how the new application behaves in this run
  bool exchange = true;  // false: the file system offers no atomic exchange
};

TEST(CrashSafety, SomeWholeSignedApplicationSurvivesAKillAtEveryPoint) {
  const CrashPoint points[] = {
      {"swept", "earlier runs mended and swept, before the ready file", "healthy"},
      {"ready-written", "ready file written, waiting for the parent", "healthy"},
      {"before-copy", "parent gone, before the copy", "healthy"},
      {"copied-entry#1", "copy, first entry", "healthy"},
      {"copied-entry#20", "copy, midway", "healthy"},
      {"copy-complete", "copy complete, verification next", "healthy"},
      {"copy-verified", "copy verified, flush next", "healthy"},
      {"copy-durable", "copy on disk, before the exchange", "healthy"},
      {"exchanged", "exchanged, old not yet at the backup name", "healthy"},
      {"swapped", "swapped, not started", "healthy"},
      {"new-started", "new application started, health wait", "silent"},
      {"health-poll#3", "health wait, third poll", "silent"},
      {"healthy", "healthy, before the commit", "healthy"},
      {"record-settled", "record settled, success document next", "healthy"},
      {"committed", "committed, before deletions", "healthy"},
      {"backup-deleted", "backup deleted", "healthy"},
      {"before-rollback", "rollback before the exchange back", "exit"},
      {"rollback-exchanged", "rollback exchanged, new at the backup name", "exit"},
      {"rollback-renamed", "rollback new at the failed name", "exit"},
      {"rollback-cleaned", "rollback failed deleted", "exit"},
      // Without an atomic exchange: two renames each way.
      {"copy-durable", "(renames) before the first rename", "healthy", false},
      {"old-set-aside", "(renames) between the two renames", "healthy", false},
      {"swapped", "(renames) swapped, not started", "healthy", false},
      {"before-rollback", "rollback (renames) before set-aside", "exit", false},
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
    if (stopped) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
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

    // The next update in the same folder mends what the kill left, undoes no commit, and
    // leaves nothing but the application behind.
    const auto reported = Scene::readJson(scene.resultFile);
    const bool reportedSuccess = reported && reported->at("success") == boost::json::value(true);
    const fs::path nextJob = scene.root / "job2";
    makeApp(nextJob / "stage/Plovane.app", Scene::newVersion());
    scene.job["job"] = nextJob.string();
    scene.job["stagedApp"] = (nextJob / "stage/Plovane.app").string();
    scene.job["nonce"] = std::string(48, 'b');
    scene.job["resultFile"] = (nextJob / "copy.json").string();
    scene.jobDir = nextJob;
    EXPECT_EQ(scene.run().status, 0);
    EXPECT_EQ(stateOf(scene.app), "new");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scene.apps)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Plovane.app"});
    if (reportedSuccess) {
      EXPECT_EQ(Scene::readJson(scene.resultFile)->at("success"), boost::json::value(true))
          << "a reported success is never turned into a failure";
    }
  }
}

}  // namespace
}  // namespace plovane::updater::testing
