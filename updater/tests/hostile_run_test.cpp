// The real updater (signed, crash-point build where a window must be held open) against a
// local user who swaps what it checked, against job files that name its own files, and
// against what a killed run leaves behind.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "fixture.h"
#include "job.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"

namespace plovane::updater::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fs::path& crashPointUpdater() {
  static const fs::path updater = signedUpdater("tests/PlovaneUpdater-crashpoints");
  return updater;
}

std::string versionAt(const fs::path& bundle) {
  if (validBundle(bundle, "1.0.0")) return "1.0.0";
  if (validBundle(bundle, "2.0.0")) return "2.0.0";
  return fs::exists(fs::symlink_status(bundle)) ? "broken" : "-";
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts the crash-point updater, lets it stop at `point`, runs `meddle`, and lets it finish.
Outcome runStoppedAt(Scene& scene, const std::string& point, const std::function<void()>& meddle,
                     std::vector<std::string> environment = {},
                     const std::vector<std::string>& prefix = {}) {
  scene.writeJob();
  environment.push_back("PLOVANE_UPDATER_STOP_AT=" + point);
  pid_t pid = scene.start(crashPointUpdater(), environment, prefix, {scene.jobFile.string()});
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status)) << "did not reach " << point;
  meddle();
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(120)));
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Kills the crash-point updater at `point`.
void killAt(Scene& scene, const std::string& point, std::vector<std::string> environment = {}) {
  scene.writeJob();
  environment.push_back("PLOVANE_UPDATER_STOP_AT=" + point);
  pid_t pid = scene.start(crashPointUpdater(), environment);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "did not reach " << point;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::optional<std::string> errorOf(const fs::path& result) {
  auto document = Scene::readJson(result);
  if (!document || !document->contains("error")) return std::nullopt;
  return std::string(document->at("error").as_string());
}

// A job folder's stage repointed at the application folder during the health wait (the whole
// wait is the window): the commit deletes the staged bundle it checked, never the installed
// application that now answers to the staged path.
TEST(HostileRun, StageRepointedAtTheApplicationFolderIsNotWhatTheCommitDeletes) {
  Scene scene;
  const fs::path realStage = scene.root / "real-stage";
  fs::rename(scene.jobDir / "stage", realStage);
  fs::create_directory_symlink(realStage, scene.jobDir / "stage");
  Outcome outcome = runStoppedAt(scene, "new-started", [&] {
    fs::remove(scene.jobDir / "stage");
    fs::create_directory_symlink(scene.apps, scene.jobDir / "stage");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(versionAt(scene.app), "2.0.0");
  EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
  EXPECT_FALSE(fs::exists(realStage / "Plovane.app"));
}

// Folders and files of the stage swapped during the copy: a folder for a link to a root-only
// folder, a file for a FIFO. The copy holds what it opened and takes nothing through the new
// names: the FIFO fails it at once, the private folder never reaches the application folder,
// and the old application is started again.
TEST(HostileRun, CopyTakesNothingThroughNamesSwappedUnderIt) {
  AppRecipe big = Scene::newVersion();
  big.fillerFiles = 20;
  Scene scene({}, big);
  scene.startParent();
  const fs::path secret = scene.root / "secret";
  fs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  ASSERT_TRUE(writeFileAtomically((secret / "key").string(), "root only", 0600).ok());
  const fs::path resources = scene.staged / "Contents/Resources";
  Outcome outcome = runStoppedAt(scene, "copied-entry#2", [&] {
    fs::rename(resources / "filler", scene.root / "filler.moved");
    fs::create_directory_symlink(secret, resources / "filler");
    fs::remove(resources / "mode");
    ASSERT_EQ(::mkfifo((resources / "mode").c_str(), 0644), 0);
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(*errorOf(scene.jobDir / "result.json"), ::testing::HasSubstr("\"Operation not supported\""));
  for (const auto& entry : fs::recursive_directory_iterator(scene.apps))
    EXPECT_NE(entry.path().filename(), "key") << entry.path();
  EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
  EXPECT_EQ(versionAt(scene.app), "1.0.0");
  auto launches = scene.awaitLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].at("version").as_string(), "1.0.0");
  EXPECT_TRUE(launches[0].at("arguments").as_array().empty());
}

// The application's folder swapped for a link to a planted one between the swap and the
// start: the planted program is never started; the held folder is rolled back.
TEST(HostileRun, NothingIsStartedThroughASwappedApplicationFolder) {
  Scene scene;
  const fs::path planted = scene.root / "planted";
  const fs::path marker = scene.root / "planted-ran";
  fs::create_directories(planted / "Plovane.app/Contents/MacOS");
  ASSERT_TRUE(writeFileAtomically((planted / "Plovane.app/Contents/MacOS/Plovane").string(),
                                  "#!/bin/sh\necho ran > '" + marker.string() + "'\n", 0755)
                  .ok());
  const fs::path moved = scene.root / "Applications.real";
  Outcome outcome = runStoppedAt(scene, "swapped", [&] {
    fs::rename(scene.apps, moved);
    fs::create_directory_symlink(planted, scene.apps);
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(scene.launches(), IsEmpty());
  EXPECT_EQ(versionAt(moved / "Plovane.app"), "1.0.0");
}

// Result files that would replace the updater's own files or sealed contents of a bundle:
// refused before the ready file, like any other location.
TEST(HostileRun, RefusesAResultFileInsideABundleOrBesideTheApplication) {
  for (const std::string relative :
       {"Plovane.app/Contents/Resources/result.json", "Plovane.app/Contents/Info.plist",
        ".Plovane-update.lock", ".Plovane-update.trial"}) {
    SCOPED_TRACE(relative);
    Scene scene;
    scene.job["resultFile"] = (scene.apps / relative).string();
    Outcome outcome = scene.run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(errorOf(scene.jobDir / "result.json"),
              "invalid(\"Application directory is not writable\")");
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
    EXPECT_TRUE(validBundle(scene.app, "1.0.0")) << "nothing was written into the bundle";
  }
}

// 1,100 empty folders added to the stage after it was verified, with 256 descriptors: the
// copy stops at its depth limit instead of running out of descriptors, leaves no partial
// copy, and the old application is started again. Added before, they reject the bundle.
TEST(HostileRun, DeepUnsealedFoldersInTheStageAreRefused) {
  auto nest = [](const fs::path& root) {
    fs::create_directories(root);
    UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 1100; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  };
  {
    Scene scene;
    scene.startParent();
    Outcome outcome = runStoppedAt(
        scene, "ready-written", [&] { nest(scene.staged / "Contents/Resources/deep"); }, {},
        {"/usr/bin/prlimit", "--nofile=256"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(*errorOf(scene.jobDir / "result.json"), ::testing::HasSubstr("Code=36"));
    EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
    EXPECT_EQ(scene.awaitLaunches(1).size(), 1u);
  }
  {
    Scene scene;
    fs::create_directories(scene.staged / "Contents/Resources/empty");
    EXPECT_EQ(scene.run().status, 1);
    EXPECT_EQ(errorOf(scene.jobDir / "result.json"),
              "invalid(\"Application signature rejected\")");
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
  }
}

// A second update in the same application folder after the first was killed: with its own
// job folder and a healthy new bundle.
Outcome runNextUpdate(Scene& scene, const fs::path& jobDir, const std::string& nonce) {
  makeApp(jobDir / "stage/Plovane.app", Scene::newVersion());
  scene.job["job"] = jobDir.string();
  scene.job["stagedApp"] = (jobDir / "stage/Plovane.app").string();
  scene.job["nonce"] = nonce;
  scene.job["resultFile"] = (jobDir / "copy.json").string();
  scene.jobDir = jobDir;  // where the new application writes its health file
  return scene.run();
}

constexpr uid_t kOtherUser = 65534;

// Folders where another user could plant a record, a bundle or another folder under the
// application's path, and result files that are not regular files: all refused before the
// ready file, and nothing is written through them.
TEST(HostileRun, RefusesFoldersAndResultFilesOthersCouldUse) {
  struct Case {
    const char* name;
    void (*arrange)(Scene&);
  };
  const Case cases[] = {
      {"application folder anyone may add to, sticky", [](Scene& s) { ::chmod(s.apps.c_str(), 01777); }},
      {"application folder anyone may add to", [](Scene& s) { ::chmod(s.apps.c_str(), 0777); }},
      {"application folder of another user",
       [](Scene& s) { ASSERT_EQ(::chown(s.apps.c_str(), kOtherUser, kOtherUser), 0); }},
      {"a folder above it belongs to another user",
       [](Scene& s) { ASSERT_EQ(::chown(s.root.path().c_str(), kOtherUser, kOtherUser), 0); }},
      {"a folder above it anyone may write",
       [](Scene& s) { ::chmod(s.root.path().c_str(), 0777); }},
      {"result file is a FIFO",
       [](Scene& s) { ASSERT_EQ(::mkfifo(s.resultFile.c_str(), 0666), 0); }},
      {"result file is a folder", [](Scene& s) { fs::create_directory(s.resultFile); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.arrange(scene);
    const auto before = fs::symlink_status(scene.resultFile).type();
    EXPECT_EQ(scene.run().status, 1);
    EXPECT_EQ(errorOf(scene.jobDir / "result.json"),
              "invalid(\"Application directory is not writable\")");
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
    if (before != fs::file_type::not_found) {
      EXPECT_EQ(fs::symlink_status(scene.resultFile).type(), before) << "never replaced";
    }
    EXPECT_EQ(versionAt(scene.app), "1.0.0");
    ::chown(scene.root.path().c_str(), 0, 0);  // so that the scene can be removed
  }
}

// Another user who can open the application folder locks it, and a lock file left readable
// by others, and keeps both: updates go on, since the updater's lock is a file only its own
// user can open, and one that others could open is replaced by a new one.
TEST(HostileRun, AnotherUserCannotHoldUpdatesBack) {
  Scene scene;
  ::chmod(scene.root.path().c_str(), 0755);
  const fs::path lockFile = scene.apps / ".Plovane-update.lock";
  ASSERT_TRUE(writeFileAtomically(lockFile.string(), "", 0644).ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) _exit(99);
    int folder = ::open(scene.apps.c_str(), O_RDONLY | O_DIRECTORY);
    int file = ::open(lockFile.c_str(), O_RDONLY);
    const char done = folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0 && file >= 0 &&
                              ::flock(file, LOCK_EX | LOCK_NB) == 0
                          ? 'y'
                          : 'n';
    (void)!::write(ready[1], &done, 1);
    ::pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(scene.run().status, 0);
  EXPECT_EQ(versionAt(scene.app), "2.0.0");
  EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
  ::kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// A trial record found beside the application that its user could not have written: owned by
// another user, readable by others, or with a second link. It names a validly signed older
// bundle of another user set aside beside the application. The next run ignores it: nothing is
// restored, the record's result file is not written, and the planted bundle is never started.
TEST(HostileRun, ARecordItsUserCouldNotHaveWrittenIsIgnored) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& record, const fs::path& root);
  };
  const Case cases[] = {
      {"another user's", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::chown(r.c_str(), kOtherUser, kOtherUser), 0); }},
      {"readable by others", [](const fs::path& r, const fs::path&) { ::chmod(r.c_str(), 0644); }},
      {"a second link", [](const fs::path& r, const fs::path& root) { fs::create_hard_link(r, root / "link"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    AppRecipe older;
    older.version = "0.9.0";
    const fs::path planted = scene.apps / (".Plovane-update-" + std::string(48, 'f') + ".old.app");
    makeApp(planted, older);
    ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
    const auto identity = [](const fs::path& path) {
      struct stat info {};
      ::stat(path.c_str(), &info);
      return FileIdentity{info.st_dev, info.st_ino};
    };
    const fs::path plantedResult = scene.root / "planted-result.json";
    const TrialRecord record{std::string(48, 'f'), "9.9.9", (scene.root / "elsewhere").string(),
                             plantedResult.string(), identity(planted), identity(scene.app), "0.1.0", {}, {}};
    const fs::path recordPath = scene.apps / ".Plovane-update.trial";
    ASSERT_TRUE(writeFileAtomically(recordPath.string(), encodeTrialRecord(record), 0600).ok());
    c.spoil(recordPath, scene.root.path());
    EXPECT_EQ(scene.run().status, 0);
    auto result = Scene::readJson(scene.jobDir / "result.json");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->contains("restored"));
    EXPECT_FALSE(fs::exists(plantedResult));
    EXPECT_EQ(versionAt(scene.app), "2.0.0");
    for (const auto& launch : scene.awaitLaunches(1))
      EXPECT_EQ(launch.at("version").as_string(), "2.0.0");
  }
}

// With the application missing and no record, an older, validly signed bundle of another user
// set aside beside it is never put in its place or started: which bundle was installed is not
// known.
TEST(HostileRun, ASetAsideBundleIsNotRestoredWithoutARecord) {
  Scene scene;
  AppRecipe older;
  older.version = "0.9.0";
  const fs::path planted = scene.apps / (".Plovane-update-" + std::string(48, 'f') + ".old.app");
  makeApp(planted, older);
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  fs::remove_all(scene.app);
  EXPECT_EQ(scene.run().status, 1);
  auto result = Scene::readJson(scene.jobDir / "result.json");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->contains("restored"));
  EXPECT_NE(versionAt(scene.app), "0.9.0");
  EXPECT_TRUE(validBundle(planted, "0.9.0")) << "left where it was";
  for (const auto& launch : scene.launches()) EXPECT_NE(launch.at("version").as_string(), "0.9.0");
}

// Between the swap and the commit the folder's owner moves the application folder away and
// puts a copy in its place: no success is reported for a bundle that is not at the path; the
// held folder is rolled back.
TEST(HostileRun, FolderReplacedDuringTheTrialIsNotCommitted) {
  Scene scene;
  const fs::path moved = scene.root / "Applications.moved";
  Outcome outcome = runStoppedAt(scene, "healthy", [&] {
    fs::rename(scene.apps, moved);
    fs::copy(moved, scene.apps, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(*errorOf(scene.jobDir / "result.json"), ::testing::HasSubstr("Code=116 "));
  EXPECT_THAT(*errorOf(scene.resultFile), ::testing::HasSubstr("Code=116 "));
  EXPECT_EQ(versionAt(moved / "Plovane.app"), "1.0.0");
  EXPECT_FALSE(fs::exists(moved / ".Plovane-update.trial"));
}

// What a kill leaves is mended by the next run, before its own work: an update killed on
// trial is rolled back and reported failed in its own result files; an application missing
// between two renames is put back from the one whole set-aside bundle; temporaries of killed
// writes are removed. The next run reports what it restored and then installs as usual.
TEST(HostileRun, NextRunRecoversWhatAKilledRunLeft) {
  struct Case {
    const char* name;
    const char* point;
    const char* newMode;
    bool exchange;
  };
  const Case cases[] = {
      {"killed on trial", "new-started", "silent", true},
      {"killed between the two renames", "old-set-aside", "healthy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRecipe first = Scene::newVersion();
    first.mode = c.newMode;
    Scene scene({}, first);
    std::vector<std::string> environment;
    if (!c.exchange) environment.push_back("PLOVANE_UPDATER_NO_EXCHANGE=1");
    killAt(scene, c.point, environment);
    const fs::path setAside = scene.temporary("old");
    const fs::path firstJob = scene.jobDir;
    const fs::path firstResult = scene.resultFile;
    ASSERT_EQ(versionAt(setAside), "1.0.0");

    const fs::path nextJob = scene.root / "job2";
    fs::create_directories(nextJob);
    // A temporary of a writer that has ended, and one of a writer that still runs.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    char stale[64], live[64];
    std::snprintf(stale, sizeof stale, ".plovane-%08x0123456789abcdef.tmp", static_cast<unsigned>(ended));
    std::snprintf(live, sizeof live, ".plovane-%08x0123456789abcdef.tmp", static_cast<unsigned>(::getpid()));
    for (const char* name : {stale, live}) {
      ASSERT_TRUE(writeFileAtomically((nextJob / name).string(), "", 0600).ok());
      ASSERT_TRUE(writeFileAtomically((scene.apps / name).string(), "", 0600).ok());
    }

    Outcome outcome = runNextUpdate(scene, nextJob, std::string(48, 'b'));
    EXPECT_EQ(outcome.status, 0);
    auto result = Scene::readJson(nextJob / "result.json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("success"), boost::json::value(true));
    EXPECT_EQ(result->at("restored").as_string(), setAside.filename().string());
    EXPECT_EQ(Scene::readJson(nextJob / "copy.json")->at("restored"), result->at("restored"));
    EXPECT_EQ(versionAt(scene.app), "2.0.0");
    if (std::string(c.point) == "new-started") {
      EXPECT_EQ(errorOf(firstJob / "result.json"),
                "invalid(\"Updated application did not start\")");
      EXPECT_EQ(errorOf(firstResult), "invalid(\"Updated application did not start\")");
    }
    EXPECT_FALSE(fs::exists(nextJob / stale));
    EXPECT_FALSE(fs::exists(scene.apps / stale));
    EXPECT_TRUE(fs::exists(nextJob / live));
    fs::remove(scene.apps / live);
    EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
  }
}

// Kills that leave no record to act on: a partial private copy from before the record, and a
// commit whose record is settled but whose success document is not yet written. The next run
// undoes nothing, removes the leftovers and installs as usual.
TEST(HostileRun, NextRunUndoesNoCommitAndRemovesLeftovers) {
  for (const char* point : {"copied-entry#20", "record-settled", "committed"}) {
    SCOPED_TRACE(point);
    AppRecipe first = Scene::newVersion();
    first.fillerFiles = 30;
    Scene scene({}, first);
    killAt(scene, point);
    const fs::path firstResult = scene.resultFile;
    const bool committed = std::string(point) != "copied-entry#20";
    EXPECT_EQ(versionAt(scene.app), committed ? "2.0.0" : "1.0.0");
    const fs::path nextJob = scene.root / "job2";
    fs::create_directories(nextJob);
    EXPECT_EQ(runNextUpdate(scene, nextJob, std::string(48, 'b')).status, 0);
    EXPECT_FALSE(Scene::readJson(nextJob / "result.json")->contains("restored"));
    if (committed) {
      auto firstDocument = Scene::readJson(firstResult);
      EXPECT_TRUE(!firstDocument || firstDocument->at("success") == boost::json::value(true))
          << "a committed update is never reported failed";
    }
    EXPECT_EQ(versionAt(scene.app), "2.0.0");
    EXPECT_THAT(namesIn(scene.apps), ElementsAre("Plovane.app"));
  }
}

// After a kill on trial, the killed job's folder or its result file's folder is gone and
// another user has put a link at its name (a sticky temporary folder allows that) to a folder
// of their choosing: the next run rolls the trial back but writes nothing through the link.
TEST(HostileRun, AKilledJobsFoldersSwappedForLinksAreNotWrittenThrough) {
  for (const bool jobFolder : {true, false}) {
    SCOPED_TRACE(jobFolder ? "job folder" : "result file's folder");
    AppRecipe first = Scene::newVersion();
    first.mode = "silent";
    Scene scene({}, first);
    killAt(scene, "new-started");
    const fs::path swapped = jobFolder ? scene.jobDir : scene.resultFile.parent_path();
    const fs::path victim = scene.root / "victim";
    fs::create_directories(victim);
    for (const char* name : {"result.json", "copy-result.json"})
      ASSERT_TRUE(writeFileAtomically((victim / name).string(), "kept", 0600).ok());
    fs::remove_all(swapped);
    fs::create_directory_symlink(victim, swapped);
    ASSERT_EQ(::lchown(swapped.c_str(), kOtherUser, kOtherUser), 0);

    const fs::path nextJob = scene.root / "job2";
    fs::create_directories(nextJob);
    EXPECT_EQ(runNextUpdate(scene, nextJob, std::string(48, 'b')).status, 0);
    EXPECT_TRUE(Scene::readJson(nextJob / "result.json")->contains("restored"));
    for (const char* name : {"result.json", "copy-result.json"})
      EXPECT_EQ(*readWholeFile((victim / name).string()), "kept") << name;
    EXPECT_EQ(versionAt(scene.app), "2.0.0");
  }
}

}  // namespace
}  // namespace plovane::updater::testing
