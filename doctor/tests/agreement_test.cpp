// Two tables. For each desktop double, the real programs (PlovaneSafari, plovane-native-host) and
// plovane-doctor meet the same stand-in, and the doctor's verdict on the matching check must be
// the real program's outcome, in either direction. For each update scene, the real signed updater
// and the doctor on the same job, before, during and after the updater's run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doctor_run.h"
#include "e2e_support.h"
#include "fixture.h"
#include "plovane/common/file_io.h"
#include "plovane/host/frame.h"
#include "plovane/platform/bundle.h"

namespace plovane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using safari::e2e::Installation;

enum class Side { http, framed };
// What the row compares: the companion's answer to the right token, against the doctor's
// "answers" check; or its answer to a wrong token, against the doctor's "refused" check.
enum class Asked { rightToken, wrongToken };

struct Row {
  const char* mode;  // --misbehave; empty for a sound double
  Side side;
  Asked asked;
};

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

std::string checkOf(const Row& row) {
  if (row.side == Side::http) return row.asked == Asked::rightToken ? "http-answers" : "http-secret-refused";
  return row.asked == Asked::rightToken ? "framed-answers" : "framed-token-refused";
}

// The descriptor text with its token's first character changed.
std::string withWrongToken(std::string text, const std::string& token) {
  const auto at = text.find("\"" + token + "\"");
  if (at != std::string::npos) text[at + 1] = text[at + 1] == 'x' ? 'y' : 'x';
  return text;
}

// The status of the real host's reply to GET /version, with the descriptor in `dataDir`.
std::int64_t hostStatus(const fs::path& dataDir) {
  ChildOptions options;
  options.argv = {std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", kOrigin};
  options.environment = std::vector<std::string>{"PLOVANE_USER_DATA_DIR=" + dataDir.string(), "HOME=/nonexistent",
                                                 "PATH=/usr/bin:/bin"};
  options.error = Stream::null;
  ChildProcess host(std::move(options));
  const std::string message = R"({"route":"/version","method":"GET"})";
  EXPECT_TRUE(host.write(host::encodeFrameLength(static_cast<std::uint32_t>(message.size())) + message));
  const auto header = host.readExactly(4, std::chrono::seconds(30));
  if (!header) return -1;
  const auto reply = host.readExactly(host::decodeFrameLength(reinterpret_cast<const unsigned char*>(header->data())));
  host.closeInput();
  if (!reply) return -1;
  return json::parse(*reply).at("status").as_int64();
}

// The status of the real Safari bridge's reply to GET /version, with `descriptor` (or none).
std::int64_t bridgeStatus(const std::optional<std::string>& descriptor) {
  Installation installation;
  if (descriptor) installation.writeDescriptor(*descriptor);
  auto extension = installation.start("/dev/null");
  return safari::e2e::roundTrip(*extension, R"({"route":"/version","method":"GET"})").status;
}

bool companionAdmits(const Row& row, const DesktopStandin& standin) {
  const fs::path descriptorFile = standin.files().dataDir / "ipc.json";
  auto text = readWholeFile(descriptorFile.string(), 64 * 1024);
  std::optional<std::string> descriptor;
  if (text) descriptor = row.asked == Asked::rightToken ? *text : withWrongToken(*text, standin.token());
  std::int64_t status = 0;
  if (row.side == Side::http) {
    status = bridgeStatus(descriptor);
  } else {
    TempDir elsewhere("doctor-agreement-host");
    fs::path dataDir = standin.files().dataDir;
    if (descriptor && row.asked == Asked::wrongToken) {
      dataDir = elsewhere.path();
      EXPECT_TRUE(writeFileAtomically((dataDir / "ipc.json").string(), *descriptor, 0600));
    }
    status = hostStatus(dataDir);
  }
  return status >= 200 && status <= 299;
}

bool doctorPasses(const Row& row, const DesktopStandin& standin) {
  const DoctorRun run = runDoctor({"desktop", "--data-dir", standin.files().dataDir.string(), "--json"});
  const json::object report = run.report();
  for (const auto& check : report.at("checks").as_array())
    if (check.at("id").as_string() == checkOf(row)) return check.at("ok").as_bool();
  ADD_FAILURE() << "no check " << checkOf(row) << " in " << run.out;
  return false;
}

TEST(DoctorAgreesWithTheCompanions, OnEveryDouble) {
  PLOVANE_REQUIRE_ISOLATION();
  const Row rows[] = {
      {"", Side::http, Asked::rightToken},
      {"", Side::http, Asked::wrongToken},
      {"", Side::framed, Asked::rightToken},
      {"", Side::framed, Asked::wrongToken},
      {"no-descriptor", Side::http, Asked::rightToken},
      {"no-descriptor", Side::framed, Asked::rightToken},
      {"host-rejects-descriptor", Side::framed, Asked::rightToken},
      {"host-rejects-descriptor", Side::http, Asked::rightToken},
      {"no-http-port", Side::http, Asked::rightToken},
      {"descriptor-0644", Side::http, Asked::rightToken},
      {"descriptor-0644", Side::framed, Asked::rightToken},
      {"dead-pid", Side::framed, Asked::rightToken},
      {"token-mismatch", Side::framed, Asked::rightToken},
      {"slow-answers", Side::framed, Asked::rightToken},
      {"token-ignored", Side::framed, Asked::wrongToken},
      {"framed-all-addresses", Side::framed, Asked::rightToken},
      {"trickle-stops-framed", Side::framed, Asked::rightToken},
      {"array-body", Side::http, Asked::rightToken},
      {"long-body", Side::http, Asked::rightToken},
      {"secret-ignored", Side::http, Asked::wrongToken},
      {"http-all-addresses", Side::http, Asked::rightToken},
      {"http-late-2800ms", Side::http, Asked::rightToken},
      {"http-late-3200ms", Side::http, Asked::rightToken},
      {"http-continue-first", Side::http, Asked::rightToken},
      {"http-needs-port-in-host", Side::http, Asked::rightToken},
      {"http-large-header", Side::http, Asked::rightToken},
      {"http-refuses-by-closing", Side::http, Asked::rightToken},
      {"http-refuses-by-closing", Side::http, Asked::wrongToken},
      {"framed-answers-http", Side::framed, Asked::rightToken},
      {"framed-answers-tls", Side::framed, Asked::rightToken},
      {"framed-silent", Side::framed, Asked::rightToken},
  };
  // Not in the table: descriptor-link. Run by root (as this test is), the doctor deliberately
  // reads no descriptor through a link, where the companions follow it.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(*row.mode ? row.mode : "sound") + ", " + checkOf(row));
    TempDir dir("doctor-agreement");
    std::vector<std::string> extra;
    if (*row.mode) extra = {"--misbehave", row.mode};
    DesktopStandin standin(StandinFiles::in(dir.path()), extra);
    ASSERT_TRUE(standin.up());
    const bool real = companionAdmits(row, standin);
    // The doctor's check passes when the companion admits the right token, and when it refuses
    // a wrong one.
    const bool expected = row.asked == Asked::rightToken ? real : !real;
    EXPECT_EQ(doctorPasses(row, standin), expected)
        << "the companion " << (real ? "admitted" : "refused") << " the " << (row.asked == Asked::rightToken ? "right" : "wrong")
        << " token";
  }
}

// What the real companions start when the desktop application is not running, against the
// doctor's host-app and bridge-app on the same bundle: the host's /capture and the bridge's
// /open, with no descriptor anywhere, must start the application exactly when the doctor says
// they would. The application's executable only notes that it ran.
TEST(DoctorAgreesWithTheCompanions, OnWhatTheyWouldStart) {
  PLOVANE_REQUIRE_ISOLATION();
  struct BundleRow {
    const char* name;
    const char* identifier;
    void (*arrange)(const Installation&);
  };
  const auto none = [](const Installation&) {};
  const BundleRow rows[] = {
      {"sound", "com.plovane.desktop", none},
      {"executable missing", "com.plovane.desktop",
       [](const Installation& i) { fs::remove(i.app() / "Contents/MacOS/Plovane"); }},
      {"executable not executable", "com.plovane.desktop",
       [](const Installation& i) { fs::permissions(i.app() / "Contents/MacOS/Plovane", fs::perms(0644)); }},
      {"no CFBundleExecutable", "com.plovane.desktop",
       [](const Installation& i) {
         EXPECT_TRUE(platform::writeInfoPlist(i.app(), {{"CFBundleIdentifier", std::string("com.plovane.desktop")}}));
       }},
      // The host starts any bundle that encloses it; the bridge only the desktop application's.
      {"another identifier", "com.example.other", none},
  };
  struct Scene {
    std::unique_ptr<Installation> installation;
    fs::path host, marker;
    std::unique_ptr<ChildProcess> running;
  };
  std::vector<Scene> scenes;
  for (const BundleRow& row : rows) {
    Scene scene{std::make_unique<Installation>(row.identifier), {}, {}, nullptr};
    const Installation& installation = *scene.installation;
    scene.marker = installation.root() / "started";
    installation.writeExecutable("#!/bin/sh\necho started >> '" + scene.marker.string() + "'\n");
    row.arrange(installation);
    // The host finds its bundle from the path it was started by; a link keeps that path.
    scene.host = installation.app() / "Contents/MacOS/plovane-native-host";
    fs::create_symlink(std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", scene.host);
    scenes.push_back(std::move(scene));
  }

  auto doctorSays = [](const Scene& scene, const char* id) {
    const DoctorRun run = runDoctor({"desktop", "--data-dir", (scene.installation->root() / "no-data").string(), "--host",
                                     scene.host.string(), "--json"});
    const json::object report = run.report();
    for (const auto& check : report.at("checks").as_array())
      if (check.at("id").as_string() == id) return check.at("ok").as_bool();
    ADD_FAILURE() << "no check " << id << " in " << run.out;
    return false;
  };
  // Every scene's companion at once, then one wait for all markers: a start that does not come
  // within the wait never comes (the opener fails at once).
  auto startedBy = [&](auto start) {
    for (Scene& scene : scenes) {
      fs::remove(scene.marker);
      scene.running = start(scene);
    }
    std::vector<bool> started(scenes.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < deadline &&
           std::count(started.begin(), started.end(), true) < static_cast<long>(scenes.size())) {
      for (std::size_t i = 0; i < scenes.size(); ++i) started[i] = started[i] || fs::exists(scenes[i].marker);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Scene& scene : scenes) scene.running.reset();
    return started;
  };
  const std::vector<bool> hostStarted = startedBy([](const Scene& scene) {
    ChildOptions options;
    options.argv = {scene.host.string(), kOrigin};
    options.environment = std::vector<std::string>{"PLOVANE_USER_DATA_DIR=" + (scene.installation->root() / "no-data").string(),
                                                   "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    options.error = Stream::null;
    auto host = std::make_unique<ChildProcess>(std::move(options));
    const std::string message = R"({"route":"/capture"})";
    EXPECT_TRUE(host->write(host::encodeFrameLength(static_cast<std::uint32_t>(message.size())) + message));
    return host;
  });
  const std::vector<bool> bridgeStarted = startedBy([](const Scene& scene) {
    auto extension = scene.installation->start("/dev/null");
    EXPECT_TRUE(extension->write(safari::e2e::requestLine(1, R"({"route":"/open","method":"POST","body":{}})")));
    return extension;
  });

  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(doctorSays(scenes[i], "host-app"), hostStarted[i]) << "the real host " << (hostStarted[i] ? "started" : "did not start") << " it";
    EXPECT_EQ(doctorSays(scenes[i], "bridge-app"), bridgeStarted[i]) << "the real bridge " << (bridgeStarted[i] ? "started" : "did not start") << " it";
  }
  // The table holds both verdicts: the sound bundle is started by both, a broken one by neither.
  EXPECT_TRUE(hostStarted[0] && bridgeStarted[0]);
  EXPECT_TRUE(hostStarted[4] && !bridgeStarted[4]);
}

// The check's `seen` and `hint`, or empty when the report has no such check.
std::string textOf(const DoctorRun& run, const std::string& id) {
  const json::object report = run.report();
  for (const auto& check : report.at("checks").as_array())
    if (check.at("id").as_string() == id)
      return std::string(check.at("seen").as_string()) + " / " + std::string(check.at("hint").as_string());
  return {};
}

DoctorRun doctorOnJob(updater::testing::Scene& scene) {
  scene.writeJob();
  return runDoctor({"update", scene.jobFile.string(), "--json"});
}

// Before the run, the doctor's check that matches the scene must foresee the updater's refusal
// (with the updater's message) or let the job through; during a live run it reports it running,
// with nothing failed; after it, the finished job as the updater ended it, same exit status,
// the updater's own error.
TEST(DoctorAgreesWithTheUpdater, OnEveryUpdateScene) {
  using updater::testing::AppRecipe;
  using updater::testing::Scene;
  struct UpdateRow {
    const char* name;
    void (*arrange)(Scene&);
    const char* newAppMode;  // the staged application's behaviour (fake_app.cpp)
    const char* check;       // the doctor's check that must foresee the refusal
    const char* refusal;     // the updater's message before the ready file; empty: none
    bool commits;
    bool live;  // the doctor also looks while the updater holds its lock
  };
  const auto none = [](Scene&) {};
  const UpdateRow rows[] = {
      {"commit", none, "healthy", "", "", true, false},
      {"commit, looked at live", none, "healthy", "", "", true, true},
      {"rollback (never healthy)", none, "exit", "", "", false, false},
      {"job fault", [](Scene& s) { s.job["version"] = "2.1"; }, "healthy", "job-rules", "Invalid update job", false, false},
      {"location fault", [](Scene& s) { s.job["resultFile"] = (s.apps / "result.json").string(); }, "healthy",
       "job-locations", "Application directory is not writable", false, false},
      {"wrong team", [](Scene& s) { s.job["team"] = "ZZZZZ99999"; }, "healthy", "staged-bundle",
       "Application signature rejected", false, false},
      // The decoder's own fault: the updater ends without a result file.
      {"job that does not decode", [](Scene& s) { s.job["parentPid"] = "123"; }, "healthy", "job-file",
       "\"parentPid\" is a string, not an integer in the signed 32-bit range", false, false},
      // An earlier job's documents are no outcome of this one, which the updater then runs.
      {"result files of an earlier job",
       [](Scene& s) {
         ASSERT_TRUE(writeFileAtomically((s.jobDir / "result.json").string(),
                                         R"({"success":false,"version":"1.0.0","error":"e"})", 0600));
         ASSERT_TRUE(writeFileAtomically(s.resultFile.string(), R"({"success":true,"version":"1.0.0"})", 0600));
       },
       "healthy", "", "", true, false},
  };
  for (const UpdateRow& row : rows) {
    SCOPED_TRACE(row.name);
    AppRecipe newApp = Scene::newVersion();
    newApp.mode = row.newAppMode;
    Scene scene({}, newApp);
    scene.startParent();
    row.arrange(scene);

    const DoctorRun before = doctorOnJob(scene);
    if (*row.refusal) {
      EXPECT_EQ(before.status, 1) << before.out;
      ASSERT_FALSE(before.failedIds().empty()) << before.out;
      EXPECT_EQ(before.failedIds().front(), row.check) << before.out;
      EXPECT_NE(textOf(before, row.check).find(row.refusal), std::string::npos) << before.out;
    } else {
      EXPECT_EQ(before.status, 0) << before.out;
      EXPECT_EQ(textOf(before, "update-outcome").rfind("not finished", 0), 0u) << before.out;
    }

    int status = -1;
    if (row.live) {
      const pid_t updater = scene.start(updater::testing::signedUpdater("tests/PlovaneUpdater-crashpoints"),
                                        {"PLOVANE_UPDATER_STOP_AT=ready-written"});
      int stopped = 0;
      ASSERT_EQ(::waitpid(updater, &stopped, WUNTRACED), updater);
      ASSERT_TRUE(WIFSTOPPED(stopped));
      const DoctorRun during = doctorOnJob(scene);
      EXPECT_EQ(during.status, 0) << during.out;
      EXPECT_EQ(during.failedIds(), std::vector<std::string>{}) << during.out;
      EXPECT_EQ(textOf(during, "update-outcome").rfind("running", 0), 0u) << during.out;
      ::kill(updater, SIGCONT);
      int ended = 0;
      ASSERT_EQ(::waitpid(updater, &ended, 0), updater);
      status = WIFEXITED(ended) ? WEXITSTATUS(ended) : 128 + WTERMSIG(ended);
    } else {
      status = scene.run().status;
    }
    EXPECT_EQ(status, row.commits ? 0 : 1);

    const DoctorRun after = doctorOnJob(scene);
    EXPECT_EQ(after.status, status) << after.out;
    const std::string outcome = textOf(after, "update-outcome");
    if (row.commits) {
      EXPECT_EQ(outcome.rfind("committed: version \"2.0.0\"", 0), 0u) << after.out;
      EXPECT_EQ(after.failedIds(), std::vector<std::string>{}) << after.out;
    } else if (std::string_view(row.check) == "job-file") {
      EXPECT_FALSE(fs::exists(scene.jobDir / "result.json"));
      EXPECT_FALSE(fs::exists(scene.resultFile));
      EXPECT_EQ(after.failedIds().front(), "job-file") << after.out;
    } else {
      const auto result = Scene::readJson(scene.jobDir / "result.json");
      ASSERT_TRUE(result) << "the updater wrote no result.json";
      const std::string error = json::serialize(result->at("error"));
      EXPECT_EQ(outcome.rfind("failed: error " + error, 0), 0u) << after.out;
      EXPECT_EQ(after.failedIds().front(), "update-outcome") << after.out;
    }
  }
}

}  // namespace
}  // namespace plovane::testing
