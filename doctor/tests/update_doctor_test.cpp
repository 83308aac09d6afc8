// plovane-doctor update on the updater's own signed scenes: real bundles, signed with the test PKI.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <fstream>

#include "doctor_run.h"
#include "fixture.h"
#include "temporary_names.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/file_system.h"

namespace plovane::updater::testing {
namespace {

using plovane::testing::DoctorRun;
using plovane::testing::runDoctor;

// The check's `seen` (with a failure's hint), or empty when the report has no such check.
std::string seenOf(const DoctorRun& run, const std::string& id) {
  const boost::json::object report = run.report();
  for (const auto& check : report.at("checks").as_array())
    if (check.at("id").as_string() == id) return std::string(check.at("seen").as_string());
  return {};
}

DoctorRun doctor(Scene& scene) {
  scene.writeJob();
  return runDoctor({"update", scene.jobFile.string(), "--json"});
}

TEST(DoctorUpdate, AGoodJobPassesEveryCheck) {
  Scene scene;
  const DoctorRun run = doctor(scene);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{}) << run.out;
  EXPECT_NE(seenOf(run, "staged-bundle").find("version 2.0.0"), std::string::npos);
  EXPECT_NE(seenOf(run, "installed-app").find("version 1.0.0, signature valid"), std::string::npos);
  EXPECT_NE(seenOf(run, "handshake-files").find("ready absent"), std::string::npos);
  EXPECT_FALSE(fs::exists(scene.jobDir / "ready")) << "the doctor wrote the ready file";
  for (const auto& entry : fs::directory_iterator(scene.apps))
    EXPECT_NE(entry.path().filename().string().rfind(".Plovane-update", 0), 0u) << "the doctor left " << entry.path();
}

struct JobFault {
  const char* name;
  const char* key;
  boost::json::value value;  // null: the key is removed
  const char* failing;       // the check that fails
  const char* named;         // what its `seen` names
};

TEST(DoctorUpdate, EachJobFaultIsNamedAndStopsTheJobBeforeTheReadyFile) {
  const JobFault faults[] = {
      {"version of two parts", "version", "2.1", "job-rules", "\"version\""},
      {"team in lower case", "team", "abcde12345", "job-rules", "\"team\""},
      {"nonce of 47 characters", "nonce", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "job-rules", "\"nonce\""},
      {"parentPid 1", "parentPid", 1, "job-rules", "\"parentPid\" is below 2"},
      {"app not Plovane.app", "app", "/tmp/Other.app", "job-rules", "\"app\""},
      {"parentPid as a string", "parentPid", "123", "job-file", "\"parentPid\" is a string"},
      {"version as a number", "version", 2, "job-file", "\"version\" is a number"},
      {"team missing", "team", nullptr, "job-file", "\"team\" is missing"},
      {"parentPid beyond 32 bits", "parentPid", 4294967296LL, "job-file", "signed 32-bit"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    Scene scene;
    if (fault.value.is_null()) {
      scene.job.erase(fault.key);
    } else {
      scene.job[fault.key] = fault.value;
    }
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_FALSE(run.failedIds().empty()) << run.out;
    EXPECT_EQ(run.failedIds().front(), fault.failing) << run.out;
    EXPECT_NE(seenOf(run, fault.failing).find(fault.named), std::string::npos) << run.out;
  }
}

TEST(DoctorUpdate, EachLocationFaultIsNamed) {
  {
    SCOPED_TRACE("application behind a symbolic link");
    Scene scene;
    fs::create_directory_symlink(scene.apps, scene.root / "linked");
    scene.job["app"] = (scene.root / "linked" / "Plovane.app").string();
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(seenOf(run, "job-locations").find("symbolic link"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("stage elsewhere");
    Scene scene;
    scene.job["stagedApp"] = scene.app.string();
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(seenOf(run, "job-locations").find("<job>/stage/Plovane.app"), std::string::npos) << run.out;
  }
}

// The rule the updater's own location check fails, by name, where an older guess named another.
TEST(DoctorUpdate, JobLocationsNamesTheUpdatersFailingRule) {
  const std::pair<const char*, void (*)(Scene&)> rows[] = {
      {"resultFileBesideApp", [](Scene& s) { s.job["resultFile"] = (s.apps / "result.json").string(); }},
      {"appFolderOpenToOthers", [](Scene& s) { fs::permissions(s.apps, fs::perms::all); }},
      {"resultFileNotRegular", [](Scene& s) { fs::create_directories(s.resultFile); }},
  };
  for (const auto& [rule, arrange] : rows) {
    SCOPED_TRACE(rule);
    Scene scene;
    arrange(scene);
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(seenOf(run, "job-locations").rfind(std::string("rule ") + rule + ":", 0), 0u) << run.out;
    EXPECT_NE(seenOf(run, "job-locations").find("invalid(\"Application directory is not writable\")"), std::string::npos);
  }
}

// Root on another user's job judges with that user's rights: a folder root may write and the
// job's user may not fails as the updater, run as that user, would fail.
TEST(DoctorUpdate, RootJudgesAnotherUsersJobAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  Scene scene;
  scene.writeJob();
  fs::permissions(scene.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(scene.jobFile.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const DoctorRun run = runDoctor({"update", scene.jobFile.string(), "--json"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("judged as " + std::string(nobody->pw_name)), std::string::npos) << run.out;
  EXPECT_EQ(seenOf(run, "job-locations").rfind("rule appFolderNotWritable:", 0), 0u) << run.out;
  EXPECT_EQ(::geteuid(), 0u);
}

TEST(DoctorUpdate, ATamperedOrMisversionedStageIsRejectedAsTheUpdaterWould) {
  {
    Scene scene;
    std::ofstream(scene.staged / "Contents/Resources/mode", std::ios::app) << "changed";
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(seenOf(run, "staged-bundle").find("Application signature rejected"), std::string::npos) << run.out;
  }
  {
    Scene scene;
    scene.job["version"] = "3.0.0";
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(seenOf(run, "staged-bundle").find("Application version rejected"), std::string::npos) << run.out;
  }
}

TEST(DoctorUpdate, AHealthFileWithANumericMemberDoesNotCountAndSaysWhy) {
  Scene scene;
  ASSERT_TRUE(writeFileAtomically((scene.jobDir / "healthy.json").string(),
                                  R"({"nonce":")" + Scene::kNonce + R"(","version":"2.0.0","build":7})", 0600));
  const DoctorRun run = doctor(scene);
  EXPECT_EQ(run.status, 0) << "the health file comes after the ready file";
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{"health-file"}) << run.out;
  EXPECT_NE(seenOf(run, "health-file").find("member \"build\" is a number"), std::string::npos) << run.out;
}

TEST(DoctorUpdate, LeftoversOfAKilledRunAreListedWithTheirVersions) {
  Scene scene;
  fs::copy(scene.app, scene.temporary("old"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(scene.staged, scene.apps / ".Plovane-update-ffffffffffffffffffffffffffffffffffffffffffffffff.new.app",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(writeFileAtomically((scene.jobDir / "ready").string(), "", 0644));
  const DoctorRun run = doctor(scene);
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{"leftovers"}) << run.out;
  const std::string seen = seenOf(run, "leftovers");
  EXPECT_NE(seen.find(".old.app (version 1.0.0)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ffff.new.app (version 2.0.0)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Update destination exists"), std::string::npos) << seen;
  EXPECT_NE(seenOf(run, "handshake-files").find("ready present, 0 bytes"), std::string::npos) << run.out;
}

// The doctor lists exactly the names the updater takes for its temporary bundles (and sweeps),
// a name no job's nonce could have produced never; this job's own failed bundle is listed but
// does not stand in the job's way.
TEST(DoctorUpdate, LeftoversAreTheNamesTheUpdaterWouldSweep) {
  Scene scene;
  const std::vector<TemporaryNameRow> rows = temporaryNameRows(Scene::kNonce);
  for (const TemporaryNameRow& row : rows) fs::create_directory(scene.apps / row.name);
  const DoctorRun run = doctor(scene);
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{"leftovers"}) << run.out;
  const std::string seen = seenOf(run, "leftovers");
  for (const TemporaryNameRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(seen.find(row.name + " (") != std::string::npos, row.kind.has_value()) << seen;
  }
  EXPECT_EQ(seen.find("Update destination exists"), std::string::npos) << seen;
}

TEST(DoctorUpdate, HandshakeFilesShowTheirFactsNeverTheirContent) {
  Scene scene;
  scene.writeJob();
  // A resultFile that links to a file the doctor's user alone may read, and a result.json with
  // a member no result document has: neither's text is shown, the parsed outcome is (escaped).
  const fs::path privateFile = scene.jobDir / "private.json";
  ASSERT_TRUE(writeFileAtomically(privateFile.string(), R"({"nonce":"SECRET-NONCE"})", 0600));
  fs::create_symlink(privateFile, scene.resultFile);
  ASSERT_TRUE(writeFileAtomically((scene.jobDir / "result.json").string(),
                                  "{\"success\":false,\"version\":\"2\u009b1A\",\"nonce\":\"SECRET-NONCE\"}", 0644));
  for (const bool asJson : {true, false}) {
    const DoctorRun run = runDoctor(asJson ? std::vector<std::string>{"update", scene.jobFile.string(), "--json"}
                                           : std::vector<std::string>{"update", scene.jobFile.string()});
    EXPECT_EQ(run.out.find("SECRET-NONCE"), std::string::npos) << run.out;
    if (!asJson) {
      EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reached the terminal";
    }
    EXPECT_NE(run.out.find("resultFile a symbolic link (not followed)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("success false"), std::string::npos) << run.out;
  }
}

// A result document is this job's outcome only when it names this job's version: a resultFile
// or result.json left by an earlier job is named as such in handshake-files, and the job is
// judged as not finished (its stage judged too), where it used to pass as committed or fail.
TEST(DoctorUpdate, OnlyADocumentWithThisJobsVersionIsItsOutcome) {
  struct Row {
    const char* name;
    const char* resultJson;  // empty: absent
    const char* resultFile;
    int status;
    const char* outcome;  // how update-outcome's `seen` begins
    std::vector<std::string> failed;
  };
  const Row rows[] = {
      {"an earlier job's success in resultFile", "", R"({"success":true,"version":"1.0.0"})", 0,
       "not finished: no result document of this job (resultFile holds another job's", {"handshake-files"}},
      {"an earlier job's failure in result.json", R"({"success":false,"version":"1.0.0","error":"x"})", "", 0,
       "not finished: no result document of this job (result.json holds", {"handshake-files"}},
      {"a success naming no version", "", R"({"success":true})", 0, "not finished", {"handshake-files"}},
      {"this job's failure beside an earlier job's success", R"({"success":false,"version":"2.0.0","error":"e"})",
       R"({"success":true,"version":"1.0.0"})", 1, "failed: error \"e\", version \"2.0.0\"",
       {"update-outcome", "handshake-files"}},
      {"this job's success", R"({"success":true,"version":"2.0.0"})", R"({"success":true,"version":"2.0.0"})", 0,
       "committed: version \"2.0.0\" (result.json)", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    if (*row.resultJson) {
      ASSERT_TRUE(writeFileAtomically((scene.jobDir / "result.json").string(), row.resultJson, 0600));
    }
    if (*row.resultFile) {
      ASSERT_TRUE(writeFileAtomically(scene.resultFile.string(), row.resultFile, 0600));
    }
    const DoctorRun run = doctor(scene);
    EXPECT_EQ(run.status, row.status) << run.out;
    EXPECT_EQ(run.failedIds(), row.failed) << run.out;
    EXPECT_EQ(seenOf(run, "update-outcome").rfind(row.outcome, 0), 0u) << run.out;
    if (std::string(row.outcome).rfind("not finished", 0) == 0) {
      EXPECT_NE(seenOf(run, "staged-bundle").find("signature valid"), std::string::npos) << "the stage was not judged";
      EXPECT_NE(seenOf(run, "handshake-files").find("another job's, not this job's outcome"), std::string::npos) << run.out;
    }
  }
}

TEST(DoctorUpdate, AnUnsignedLeftoverIsNotParsedForItsVersion) {
  // 200,000 nested arrays in an unsigned bundle's Info.plist: read before the signature check,
  // they would bring the doctor down inside the property-list parser.
  Scene scene;
  scene.writeJob();
  const fs::path contents = scene.temporary("failed") / "Contents";
  fs::create_directories(contents);
  std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>";
  for (int i = 0; i < 200'000; ++i) plist += "<array>";
  for (int i = 0; i < 200'000; ++i) plist += "</array>";
  plist += "</dict></plist>";
  ASSERT_TRUE(writeFileAtomically((contents / "Info.plist").string(), plist, 0644));
  const DoctorRun run = runDoctor({"update", scene.jobFile.string(), "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(seenOf(run, "leftovers").find("version not read"), std::string::npos) << run.out;
}

// The updater's lock held as a running updater holds it, with or without this job's ready
// file: with it, this job is the one running, and its own temporary bundle is its work in
// progress; without it, another update holds the application and this job would be refused.
TEST(DoctorUpdate, AHeldLockIsThisJobRunningOrAnotherUpdateInTheWay) {
  for (const bool thisJob : {true, false}) {
    SCOPED_TRACE(thisJob ? "this job running" : "another update running");
    Scene scene;
    UniqueFd held(::open((scene.apps / ".Plovane-update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    if (thisJob) {
      ASSERT_TRUE(writeFileAtomically((scene.jobDir / "ready").string(), "", 0644));
      fs::copy(scene.staged, scene.temporary("new"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const DoctorRun run = doctor(scene);
    if (thisJob) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.failedIds(), std::vector<std::string>{}) << run.out;
      EXPECT_EQ(seenOf(run, "update-outcome").rfind("running", 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.failedIds(), std::vector<std::string>{"update-lock"}) << run.out;
    }
  }
}

TEST(DoctorUpdate, AFreeLockFileIsNotAnUpdateAndIsLeftAsFound) {
  Scene scene;
  EXPECT_EQ(doctor(scene).failedIds(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(scene.apps / ".Plovane-update.lock")) << "the doctor created the lock file";
  ASSERT_TRUE(writeFileAtomically((scene.apps / ".Plovane-update.lock").string(), "", 0600));
  const DoctorRun run = doctor(scene);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(seenOf(run, "update-lock").find("not held"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace plovane::updater::testing
