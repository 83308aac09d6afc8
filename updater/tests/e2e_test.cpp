// The real PlovaneUpdater on real signed bundles, with a real parent process and a fake
// desktop application that records how it was started.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "fixture.h"
#include "launch.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/codesign.h"

namespace plovane::updater::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

std::string failureText(const std::string& message) { return "invalid(\"" + message + "\")"; }

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string versionOf(const fs::path& bundle) {
  auto opened = platform::Bundle::open(bundle);
  if (!opened) return "<none>";
  auto value = opened->objectForInfoDictionaryKey("CFBundleShortVersionString");
  return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value)
                                                                : "<none>";
}

std::vector<std::string> strings(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Whether the recorded process still runs: it has not ended within half a second. The
// updater has exited, so its children belong to init now; one that has ended but is not yet
// reaped counts as ended.
bool running(const boost::json::object& record) {
  return !endsWithin(static_cast<pid_t>(record.at("pid").as_int64()),
                     std::chrono::milliseconds(500));
}

// Both result files hold the same failure document; the bundles are as they were.
void expectFailure(Scene& scene, const Outcome& outcome, const std::string& error,
                   const std::string& version = "2.0.0") {
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  for (const fs::path& path : {scene.jobDir / "result.json", scene.resultFile}) {
    std::optional<boost::json::object> result = Scene::readJson(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->at("success"), boost::json::value(false)) << path;
    EXPECT_EQ(result->at("version"), boost::json::value(version)) << path;
    EXPECT_EQ(result->at("error").as_string(), error) << path;
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

void expectUntouched(Scene& scene) {
  EXPECT_EQ(versionOf(scene.app), "1.0.0");
  EXPECT_TRUE(validBundle(scene.app, "1.0.0"));
  EXPECT_TRUE(fs::exists(scene.staged));
  for (const char* kind : {"new", "old", "failed"}) EXPECT_FALSE(fs::exists(scene.temporary(kind)));
  EXPECT_THAT(scene.launches(), IsEmpty());
}

TEST(UpdaterEndToEnd, InstallsCommitsAndStartsTheNewApplication) {
  Scene scene;
  scene.startParent();
  // A stale result file with loose permissions is replaced by an owner-only one.
  ASSERT_TRUE(writeFileAtomically((scene.jobDir / "result.json").string(), "{}", 0644).ok());
  Outcome outcome = scene.run({"ELECTRON_RUN_AS_NODE=1", "electron_run_as_node=kept",
                               "PLOVANE_PROBE=a value with spaces"});

  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");  // the updater prints nothing and the app's output is discarded
  EXPECT_FALSE(scene.parentRunning());
  for (const fs::path& path : {scene.jobDir / "result.json", scene.resultFile}) {
    Result<std::string> text = readWholeFile(path.string());
    ASSERT_TRUE(text.ok()) << path;
    EXPECT_THAT(*text, Not(::testing::EndsWith("\n")));
    auto result = Scene::readJson(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (boost::json::object{{"success", true}, {"version", "2.0.0"}}));
    EXPECT_EQ(modeOf(path), 0600u);
  }

  EXPECT_EQ(versionOf(scene.app), "2.0.0");
  EXPECT_TRUE(validBundle(scene.app, "2.0.0"));
  for (const char* kind : {"new", "old", "failed"}) EXPECT_FALSE(fs::exists(scene.temporary(kind)));
  EXPECT_FALSE(fs::exists(scene.staged));
  EXPECT_TRUE(fs::is_directory(scene.jobDir / "stage"));
  // No lock file, no trial record, no temporary: only the application.
  EXPECT_EQ(std::distance(fs::directory_iterator(scene.apps), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(scene.jobDir / "ready"));
  EXPECT_TRUE(fs::exists(scene.jobDir / "healthy.json"));

  auto launches = scene.awaitLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  const boost::json::object& started = launches[0];
  EXPECT_EQ(started.at("version").as_string(), "2.0.0");
  EXPECT_THAT(strings(started.at("arguments")), ElementsAre("--plovane-updated=" + Scene::kNonce));
  EXPECT_EQ(started.at("cwd").as_string(), scene.apps.string());
  EXPECT_EQ(started.at("stdin").as_string(), scene.stdinFile.string());
  EXPECT_EQ(started.at("stdout").as_string(), "/dev/null");
  EXPECT_EQ(started.at("stderr").as_string(), "/dev/null");
  // The file and the pipe the updater was started with stay with the updater.
  EXPECT_EQ(started.at("descriptors"), (boost::json::array{0, 1, 2}));
  // The updater's environment minus exactly one variable, nothing added.
  std::vector<std::string> expected;
  for (char** entry = environ; *entry; ++entry) expected.emplace_back(*entry);
  for (const char* extra : {"PLOVANE_FAKE_LOG_DIR=", "PLOVANE_FAKE_JOB_DIR="})
    expected.push_back(extra + (std::string(extra).find("LOG") != std::string::npos
                                    ? scene.logDir.string()
                                    : scene.jobDir.string()));
  expected.push_back("electron_run_as_node=kept");
  expected.push_back("PLOVANE_PROBE=a value with spaces");
  EXPECT_THAT(strings(started.at("environment")), ::testing::UnorderedElementsAreArray(expected));
  EXPECT_TRUE(running(started));  // left running after the updater exited
}

TEST(UpdaterEndToEnd, CommandLineAndUnreadableJobsWriteNothing) {
  Scene scene;
  scene.job["parentPid"] = "4242";  // a string: the job does not decode
  // Hostile job files, each otherwise a valid job: a FIFO (fails at once rather than waiting
  // for a writer), one above 64 KiB, and one nested deeper than the cap.
  const fs::path fifo = scene.root / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  boost::json::object valid = scene.job;
  valid["parentPid"] = 4242;
  boost::json::object large = valid;
  large["padding"] = std::string(64 * 1024, 'x');
  const fs::path largeFile = scene.root / "large.json";
  ASSERT_TRUE(writeFileAtomically(largeFile.string(), boost::json::serialize(large), 0600).ok());
  std::string deep = boost::json::serialize(valid);
  deep.pop_back();
  deep += ",\"ninth\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  const fs::path deepFile = scene.root / "deep.json";
  ASSERT_TRUE(writeFileAtomically(deepFile.string(), deep, 0600).ok());
  const std::vector<std::optional<std::vector<std::string>>> argumentLists = {
      std::vector<std::string>{},
      std::vector<std::string>{scene.jobFile.string(), scene.jobFile.string()},
      std::vector<std::string>{(scene.root / "missing.json").string()},
      std::nullopt,  // the job file itself, which does not decode
      std::vector<std::string>{fifo.string()},
      std::vector<std::string>{largeFile.string()},
      std::vector<std::string>{deepFile.string()},
  };
  for (const auto& arguments : argumentLists) {
    Outcome outcome = scene.run({}, {}, {}, arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(fs::exists(scene.jobDir / "result.json"));
    EXPECT_FALSE(fs::exists(scene.resultFile));
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
  }
  expectUntouched(scene);
}

TEST(UpdaterEndToEnd, RejectedJobReportsItsVersionAsGiven) {
  // A ninth key nested 1,000 levels deep is ignored: the job decodes and its version is
  // reported. A version of 27,000 digits is judged like any other (it once overflowed the
  // stack of the pattern matcher).
  const std::string longVersion = "2.0." + std::string(27'000, '9');
  const std::pair<std::string, std::string> cases[] = {
      {"2.1", "Invalid update job"},
      {longVersion, "Application version rejected"},
  };
  for (const auto& [version, message] : cases) {
    SCOPED_TRACE(version.substr(0, 10));
    Scene scene;
    scene.job["version"] = version;
    boost::json::value deep = 0;
    for (int i = 0; i < 1000; ++i) deep = boost::json::array{deep};
    scene.job["ninth"] = deep;
    expectFailure(scene, scene.run(), failureText(message), version);
    expectUntouched(scene);
  }
}

TEST(UpdaterEndToEnd, LocationChecks) {
  const std::string message = failureText("Application directory is not writable");
  {  // the application lies under a symbolically linked folder
    Scene scene;
    fs::create_directory_symlink(scene.apps, scene.root / "linked");
    scene.job["app"] = (scene.root / "linked/Plovane.app").string();
    expectFailure(scene, scene.run(), message);
    expectUntouched(scene);
  }
  {  // the staged bundle is not the job folder's stage/Plovane.app
    Scene scene;
    fs::rename(scene.staged, scene.root / "Plovane.app");
    scene.job["stagedApp"] = (scene.root / "Plovane.app").string();
    expectFailure(scene, scene.run(), message);
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
  }
  {  // the staged bundle is missing: paths are fine, the bundle is not
    Scene scene;
    fs::remove_all(scene.staged);
    expectFailure(scene, scene.run(), failureText("Invalid application"));
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
  }
}

// The staged path reaches the installed bundle itself: the commit would delete the new
// install as "the staged bundle". The job's version is the installed one, so that nothing
// but the location check can stop it.
TEST(UpdaterEndToEnd, RefusesAStagedBundleThatIsTheInstalledOne) {
  const std::string message = failureText("Application directory is not writable");
  {  // the job's stage folder is a link to the application folder
    Scene scene;
    fs::remove_all(scene.jobDir / "stage");
    fs::create_directory_symlink(scene.apps, scene.jobDir / "stage");
    scene.job["version"] = "1.0.0";
    expectFailure(scene, scene.run(), message, "1.0.0");
    EXPECT_TRUE(validBundle(scene.app, "1.0.0"));
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
  }
  {  // no link at all: the application lies in a folder named stage and the job is its parent
    Scene scene;
    const fs::path folder = scene.root / "x";
    fs::create_directories(folder / "stage");
    const fs::path app = folder / "stage/Plovane.app";
    fs::rename(scene.app, app);
    scene.job["app"] = app.string();
    scene.job["stagedApp"] = app.string();
    scene.job["job"] = folder.string();
    scene.job["version"] = "1.0.0";
    Outcome outcome = scene.run();
    EXPECT_EQ(outcome.status, 1);
    auto result = Scene::readJson(folder / "result.json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("error").as_string(), message);
    EXPECT_TRUE(validBundle(app, "1.0.0"));
    EXPECT_FALSE(fs::exists(folder / "ready"));
  }
}

// ".." in the application path: the renames would name something other than what was checked.
TEST(UpdaterEndToEnd, RefusesAnApplicationPathThatIsNotInResolvedForm) {
  Scene scene;
  scene.job["app"] = (scene.app / ".." / "Plovane.app").string();
  expectFailure(scene, scene.run(), failureText("Application directory is not writable"));
  expectUntouched(scene);
}

// A second updater while one is at work: it fails at once and changes nothing; the first
// one then completes.
TEST(UpdaterEndToEnd, SecondUpdaterFailsAtOnceWhileTheFirstHoldsTheLock) {
  Scene scene;
  scene.writeJob();
  pid_t first = scene.start(signedUpdater("tests/PlovaneUpdater-crashpoints"),
                            {"PLOVANE_UPDATER_STOP_AT=ready-written"});
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));

  const std::string otherNonce(48, 'e');
  boost::json::object second = scene.job;
  second["nonce"] = otherNonce;
  const fs::path secondJob = scene.root / "second-job.json";
  ASSERT_TRUE(writeFileAtomically(secondJob.string(), boost::json::serialize(second), 0600).ok());
  Outcome outcome = scene.run({}, {}, {}, std::vector<std::string>{secondJob.string()});
  expectFailure(scene, outcome, failureText("Another update is in progress"));
  EXPECT_EQ(versionOf(scene.app), "1.0.0");
  for (const auto& entry : fs::directory_iterator(scene.apps))
    EXPECT_EQ(entry.path().filename().string().find(otherNonce), std::string::npos) << entry.path();

  ::kill(first, SIGCONT);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(versionOf(scene.app), "2.0.0");
  EXPECT_EQ(Scene::readJson(scene.resultFile)->at("success"), boost::json::value(true));
}

// Outside files that are not what they should be: a FIFO or a 3 GiB file at the health
// file's name is only "not healthy yet" (never waited on, never read whole), and the
// application that then writes a real one is accepted. A link at the ready file's name is
// replaced, never followed. A result file whose name is 250 bytes long is written in place
// (its temporary name fits), so the healthy update stays. A group-writable bundle passes.
TEST(UpdaterEndToEnd, HostileFilesAroundAHealthyUpdate) {
  enum class Health { fifo, huge };
  for (Health health : {Health::fifo, Health::huge}) {
    SCOPED_TRACE(health == Health::fifo ? "FIFO" : "3 GiB");
    AppRecipe late = Scene::newVersion();
    late.mode = "late-healthy";
    Scene scene({}, late);
    const fs::path healthFile = scene.jobDir / "healthy.json";
    if (health == Health::fifo) {
      ASSERT_EQ(::mkfifo(healthFile.c_str(), 0600), 0);
    } else {
      std::ofstream(healthFile).close();
      fs::resize_file(healthFile, 3ull << 30);  // sparse: no disk space taken
    }
    const fs::path outside = scene.root / "outside.txt";
    ASSERT_TRUE(writeFileAtomically(outside.string(), "keep", 0644).ok());
    fs::create_symlink(outside, scene.jobDir / "ready");
    scene.resultFile = scene.root / "out" / std::string(250, 'r');
    scene.job["resultFile"] = scene.resultFile.string();
    for (const auto& entry : fs::recursive_directory_iterator(scene.staged))
      if (!entry.is_symlink())
        fs::permissions(entry.path(), fs::perms::group_write, fs::perm_options::add);

    const auto begin = std::chrono::steady_clock::now();
    Outcome outcome = scene.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(versionOf(scene.app), "2.0.0");
    EXPECT_EQ(Scene::readJson(scene.resultFile)->at("success"), boost::json::value(true));
    EXPECT_EQ(Scene::readJson(scene.jobDir / "result.json")->at("success"), boost::json::value(true));
    EXPECT_EQ(*readWholeFile(outside.string()), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scene.jobDir / "ready")));
    EXPECT_EQ(fs::file_size(scene.jobDir / "ready"), 0u);
    EXPECT_EQ(scene.awaitLaunches(1).size(), 1u);
  }
}

// Root passes every permission-bit test, so the folder is made read-only for real: a
// read-only bind mount in a private mount namespace that only the updater sees.
TEST(UpdaterEndToEnd, RefusesAnApplicationFolderItCannotWrite) {
  if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs unshare -m (root, mount namespaces) to make a read-only folder";
  Scene scene;
  const std::string apps = scene.apps.string();
  Outcome outcome = scene.run({}, {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" "
                                   "\"$0\" && exec \"$@\"",
                                   apps});
  expectFailure(scene, outcome, failureText("Application directory is not writable"));
  expectUntouched(scene);
}

TEST(UpdaterEndToEnd, RejectsEveryStagedBundleThatIsNotAnIntactBuildOfTheJobsVersion) {
  struct Case {
    const char* name;
    void (*arrange)(AppRecipe&);
    void (*alter)(const fs::path& bundle);
    std::string message;
  };
  const std::string signature = "Application signature rejected";
  const std::string version = "Application version rejected";
  const Case cases[] = {
      {"unsigned", [](AppRecipe& s) { s.signer = Signer::none; }, nullptr, signature},
      {"ad hoc", [](AppRecipe& s) { s.signer = Signer::adhoc; }, nullptr, signature},
      {"other team", [](AppRecipe& s) { s.signer = Signer::otherTeam; }, nullptr, signature},
      {"no Developer ID marker", [](AppRecipe& s) { s.signer = Signer::noMarker; }, nullptr, signature},
      {"other root", [](AppRecipe& s) { s.signer = Signer::outsideRoot; }, nullptr, signature},
      {"other signing identifier, and wrong version",
       [](AppRecipe& s) { s.signingIdentifier = "com.plovane.other"; s.version = "9.9.9"; }, nullptr,
       signature},
      {"sealed file altered", [](AppRecipe&) {},
       [](const fs::path& b) { ASSERT_TRUE(writeFileAtomically((b / "Contents/Resources/mode").string(), "exit", 0644).ok()); },
       signature},
      {"file added", [](AppRecipe&) {},
       [](const fs::path& b) { ASSERT_TRUE(writeFileAtomically((b / "Contents/Resources/extra").string(), "x", 0644).ok()); },
       signature},
      {"nested code altered", [](AppRecipe& s) { s.nestedFramework = true; },
       [](const fs::path& b) {
         ASSERT_TRUE(writeFileAtomically(
             (b / "Contents/Frameworks/Helper.framework/Contents/Resources/data").string(), "evil", 0644).ok());
       },
       signature},
      {"world-writable folder", [](AppRecipe&) {},
       [](const fs::path& b) { fs::permissions(b / "Contents/Resources", fs::perms::others_write, fs::perm_options::add); },
       signature},
      {"setuid, world-writable main executable", [](AppRecipe&) {},
       [](const fs::path& b) {
         fs::permissions(b / "Contents/MacOS/Plovane", fs::perms::set_uid | fs::perms::others_write,
                         fs::perm_options::add);
       },
       signature},
      {"other version", [](AppRecipe& s) { s.version = "2.0.00"; }, nullptr, version},
      {"version stored as a number", [](AppRecipe& s) { s.versionValue = std::uint64_t{2}; }, nullptr,
       version},
      {"other bundle identifier", [](AppRecipe& s) { s.bundleIdentifier = "com.plovane.other"; },
       nullptr, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRecipe recipe = Scene::newVersion();
    c.arrange(recipe);
    Scene scene({}, recipe);
    scene.job["version"] = "2.0.0";
    if (c.alter) c.alter(scene.staged);
    expectFailure(scene, scene.run(), failureText(c.message));
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
    EXPECT_EQ(versionOf(scene.app), "1.0.0");
  }
}

TEST(UpdaterEndToEnd, RefusesToRunFromAnUpdaterWhoseSignatureDoesNotHold) {
  plovane::testing::TempDir dir("updater-self");
  const fs::path built = fs::path(PLOVANE_TESTS_DIR).parent_path() / "bin/PlovaneUpdater";
  struct Case {
    const char* name;
    void (*prepare)(const fs::path&);
  };
  const Case cases[] = {
      {"unsigned", [](const fs::path&) {}},
      {"ad hoc", [](const fs::path& p) { sign(p, "com.plovane.updater", Signer::adhoc); }},
      {"altered after signing",
       [](const fs::path& p) {
         sign(p, "com.plovane.updater", Signer::team);
         // One byte of a message text that this run never uses: the program still runs.
         std::string bytes = *readWholeFile(p.string());
         const auto at = bytes.find("Unable to install application");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'u';
         ASSERT_TRUE(writeFileAtomically(p.string(), bytes, 0755).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path updater = dir / c.name;
    fs::copy_file(built, updater);
    c.prepare(updater);
    Scene scene;
    expectFailure(scene, scene.run({}, {}, updater), failureText("Updater signature rejected"));
    EXPECT_FALSE(fs::exists(scene.jobDir / "ready"));
    expectUntouched(scene);
  }
}

TEST(UpdaterEndToEnd, LeftoverOfAnEarlierAttemptStopsTheUpdateAfterTheHandshake) {
  Scene scene;
  scene.startParent();
  fs::create_directories(scene.temporary("old") / "Contents");
  expectFailure(scene, scene.run(), failureText("Update destination exists"));
  EXPECT_TRUE(fs::exists(scene.jobDir / "ready"));
  EXPECT_FALSE(scene.parentRunning());
  EXPECT_TRUE(fs::is_directory(scene.temporary("old") / "Contents"));
  EXPECT_EQ(versionOf(scene.app), "1.0.0");
  EXPECT_TRUE(fs::exists(scene.staged));
  EXPECT_FALSE(fs::exists(scene.temporary("new")));
  // The desktop application quit on the ready file: it is started again, without arguments.
  auto launches = scene.awaitLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].at("version").as_string(), "1.0.0");
  EXPECT_THAT(strings(launches[0].at("arguments")), IsEmpty());
}

TEST(UpdaterEndToEnd, AcceptsAHealthFileThatIsAlreadyThere) {
  AppRecipe silent = Scene::newVersion();
  silent.mode = "silent";
  Scene scene({}, silent);
  const std::string health = R"({"nonce":")" + Scene::kNonce + R"(","version":"2.0.0"})";
  ASSERT_TRUE(writeFileAtomically((scene.jobDir / "healthy.json").string(), health, 0644).ok());
  Outcome outcome = scene.run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(versionOf(scene.app), "2.0.0");
  EXPECT_EQ(*readWholeFile((scene.jobDir / "healthy.json").string()), health);
}

// After a complete rollback: the old version is back and restarted without arguments, the
// failed bundle is gone and the staged bundle is kept.
void expectRolledBack(Scene& scene) {
  EXPECT_EQ(versionOf(scene.app), "1.0.0");
  EXPECT_TRUE(validBundle(scene.app, "1.0.0"));
  for (const char* kind : {"new", "old", "failed"}) EXPECT_FALSE(fs::exists(scene.temporary(kind)));
  EXPECT_TRUE(validBundle(scene.staged, "2.0.0"));
  // The restarted application is the last start; wait for it to record itself.
  std::vector<boost::json::object> launches = scene.launches();
  for (std::size_t wanted = launches.size() + 1;
       (launches.empty() || launches.back().at("version").as_string() != "1.0.0") && wanted <= 3;
       ++wanted)
    launches = scene.awaitLaunches(wanted);
  ASSERT_FALSE(launches.empty());
  const boost::json::object& restarted = launches.back();
  EXPECT_EQ(restarted.at("version").as_string(), "1.0.0");
  EXPECT_THAT(strings(restarted.at("arguments")), IsEmpty());
  EXPECT_EQ(restarted.at("descriptors"), (boost::json::array{0, 1, 2}));
  for (std::size_t i = 0; i + 1 < launches.size(); ++i) EXPECT_FALSE(running(launches[i]));
}

TEST(UpdaterEndToEnd, RollsBackWhenTheNewApplicationEndsAtOnce) {
  AppRecipe quitter = Scene::newVersion();
  quitter.mode = "exit";
  Scene scene({}, quitter);
  const auto begin = std::chrono::steady_clock::now();
  expectFailure(scene, scene.run(), failureText("Updated application did not start"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  expectRolledBack(scene);
  EXPECT_EQ(scene.awaitLaunches(2).size(), 2u);
}

TEST(UpdaterEndToEnd, RollsBackWhenTheNewApplicationCannotBeStarted) {
  // Signed and at the right version, but its executable has another name.
  AppRecipe renamed = Scene::newVersion();
  renamed.executableName = "PlovaneMain";
  Scene scene({}, renamed);
  const std::string missing = (scene.app / "Contents/MacOS/Plovane").string();
  expectFailure(scene, scene.run(),
                "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\" "
                "UserInfo={NSFilePath=" + missing + "}");
  expectRolledBack(scene);
  EXPECT_EQ(scene.awaitLaunches(1).size(), 1u);
}

TEST(UpdaterEndToEnd, RollsBackAndStopsTheNewApplicationWhenTheCommitCannotBeStored) {
  Scene scene;
  scene.job["resultFile"] = (scene.root / "no/such/folder/result.json").string();
  Outcome outcome = scene.run();
  EXPECT_EQ(outcome.status, 1);
  auto result = Scene::readJson(scene.jobDir / "result.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("success"), boost::json::value(false));
  EXPECT_THAT(std::string(result->at("error").as_string()),
              ::testing::StartsWith("Error Domain=NSPOSIXErrorDomain Code=2 "));
  expectRolledBack(scene);
  auto launches = scene.awaitLaunches(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].at("version").as_string(), "2.0.0");  // was healthy, then stopped
}

TEST(Launch, PassesArgumentsVerbatimAndDiscardsOutput) {
  plovane::testing::TempDir dir("updater-launch");
  const fs::path bundle = dir / "Plovane.app";
  AppRecipe recipe;
  recipe.mode = "exit";
  recipe.signer = Signer::none;
  makeApp(bundle, recipe);
  ::setenv("PLOVANE_FAKE_LOG_DIR", dir.path().c_str(), 1);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"two words", "a \"quote\" 'and' $HOME", ""}}) {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_regular_file()) fs::remove(entry.path());
    Result<platform::ChildProcess> child = launch(bundle, arguments);
    ASSERT_TRUE(child.ok());
    waitpid(child->pid(), nullptr, 0);
    child->release();
    std::optional<boost::json::object> record;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("launch-", 0) == 0) record = Scene::readJson(entry.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(strings(record->at("arguments")), arguments);
  }
  ::unsetenv("PLOVANE_FAKE_LOG_DIR");

  Result<platform::ChildProcess> missing = launch(dir / "None.app", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("None.app/Contents/MacOS/Plovane"), std::string::npos);
}

}  // namespace
}  // namespace plovane::updater::testing
