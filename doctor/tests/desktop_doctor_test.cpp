// plovane-doctor desktop against the desktop stand-in: normal, and with one fault at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "check_ids.h"
#include "desktop_standin.h"
#include "doctor_run.h"
#include "plovane/common/file_io.h"
#include "temp_dir.h"

namespace plovane::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFramedChecks = {"framed-answers", "framed-token-refused", "framed-loopback-only",
                                                "framed-survives-garbage"};
const std::vector<std::string> kHttpChecks = {"http-answers", "http-secret-refused", "http-loopback-only"};

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct FaultCase {
  const char* mode;                   // --misbehave; empty for a normal stand-in
  std::vector<std::string> failing;   // the checks that must fail, in report order
  bool contractBroken;                // exit status 1
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << (*c.mode ? c.mode : "normal"); }

class DoctorAgainstStandin : public ::testing::TestWithParam<FaultCase> {};

// Names and contents of every file below `folder`.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    auto text = entry.is_symlink() ? Result<std::string>(fs::read_symlink(entry.path()).string())
                                   : readWholeFile(entry.path().string());
    files[entry.path().string()] = text ? *text : "";
  }
  return files;
}

TEST_P(DoctorAgainstStandin, FindsItsOwnFaultAndNoOther) {
  const FaultCase& fault = GetParam();
  std::vector<std::string> extra;
  if (*fault.mode) extra = {"--misbehave", fault.mode};
  // One stand-in per run: a fault may take a listener down for good.
  for (const bool asJson : {true, false}) {
    SCOPED_TRACE(asJson ? "--json" : "text");
    TempDir dir("doctor");
    DesktopStandin standin(StandinFiles::in(dir.path()), extra);
    ASSERT_TRUE(standin.up());
    const std::string dataDir = standin.files().dataDir.string();
    fs::create_directories(dataDir);
    const auto before = snapshot(dataDir);

    std::vector<std::string> arguments = {"desktop", "--data-dir", dataDir};
    if (asJson) arguments.emplace_back("--json");
    const DoctorRun run = runDoctor(arguments);
    EXPECT_EQ(run.status, fault.contractBroken ? 1 : 0);
    EXPECT_EQ(run.err, "");
    if (asJson) {
      EXPECT_EQ(run.failedIds(), fault.failing) << run.out;
      EXPECT_EQ(run.report().at("ok").as_bool(), !fault.contractBroken);
      // The report holds every check of the list that docs/support.md is held to, in its order.
      const boost::json::object report = run.report();
      std::vector<std::string> ids;
      for (const auto& check : report.at("checks").as_array()) ids.emplace_back(check.at("id").as_string());
      EXPECT_EQ(ids, std::vector<std::string>(std::begin(doctor::kDesktopCheckIds), std::end(doctor::kDesktopCheckIds)));
    } else {
      for (const auto& id : fault.failing) EXPECT_NE(run.out.find("FAIL  " + id), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.find(standin.token()), std::string::npos) << "the token was printed";
    EXPECT_EQ(snapshot(dataDir), before) << "the doctor changed the data directory";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DoctorAgainstStandin,
    ::testing::Values(
        FaultCase{"", {}, false},
        FaultCase{"no-descriptor",
                  concat(concat({"descriptor-found", "descriptor-valid", "descriptor-private", "desktop-process"},
                                kFramedChecks),
                         kHttpChecks),
                  true},
        FaultCase{"host-rejects-descriptor", concat({"descriptor-valid", "desktop-process"}, kFramedChecks), true},
        FaultCase{"no-http-port", concat({"descriptor-valid"}, kHttpChecks), true},
        FaultCase{"descriptor-0644", {"descriptor-private"}, false},
        // Run by root, a linked descriptor is not read at all: no port is tried with what it names.
        ::geteuid() == 0
            ? FaultCase{"descriptor-link",
                        concat(concat({"descriptor-valid", "descriptor-private", "desktop-process"}, kFramedChecks),
                               kHttpChecks),
                        true}
            : FaultCase{"descriptor-link", {"descriptor-private"}, false},
        FaultCase{"dead-pid", {"desktop-process"}, false},
        FaultCase{"token-mismatch", {"framed-answers"}, true},
        FaultCase{"slow-answers", {"framed-answers"}, true},
        FaultCase{"token-ignored", {"framed-token-refused"}, true},
        FaultCase{"trickle-stops-framed", {"framed-survives-garbage"}, false},
        FaultCase{"array-body", {"http-answers"}, true},
        FaultCase{"long-body", {"http-answers"}, true},
        FaultCase{"secret-ignored", {"http-secret-refused"}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
      std::string name = *param.param.mode ? param.param.mode : "normal";
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

std::vector<std::string> environmentWith(const std::string& assignment) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind("PLOVANE_USER_DATA_DIR=", 0) != 0) environment.emplace_back(*entry);
  environment.push_back(assignment);
  return environment;
}

TEST(DoctorViews, DataDirWinsOverTheEnvironmentForBothCompanions) {
  TempDir dir("doctor-views");
  DesktopStandin standin(StandinFiles::in(dir.path()));
  ASSERT_TRUE(standin.up());
  const DoctorRun run = runDoctor({"desktop", "--data-dir", standin.files().dataDir.string(), "--json"},
                                  environmentWith("PLOVANE_USER_DATA_DIR=" + (dir / "elsewhere").string()));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{});
}

TEST(DoctorViews, HostEnvironmentRuleAndBridgeHomeAreShownAndTheirDifferenceFlagged) {
  TempDir dir("doctor-views");
  DesktopStandin standin(StandinFiles::in(dir.path()));
  ASSERT_TRUE(standin.up());
  const std::string hostFile = (standin.files().dataDir / "ipc.json").string();
  const DoctorRun run =
      runDoctor({"desktop", "--json"}, environmentWith("PLOVANE_USER_DATA_DIR=  " + standin.files().dataDir.string() + " "));
  const auto notes = run.report().at("notes").as_array();
  ASSERT_GE(notes.size(), 3u) << run.out;
  EXPECT_NE(std::string(notes[0].as_string()).find(hostFile), std::string::npos);
  EXPECT_NE(std::string(notes[0].as_string()).find("PLOVANE_USER_DATA_DIR"), std::string::npos);
  EXPECT_NE(std::string(notes[2].as_string()).find("different files"), std::string::npos);
  // The framed side is reachable through the host's view whatever the bridge's home holds.
  const auto failed = run.failedIds();
  EXPECT_EQ(std::find(failed.begin(), failed.end(), "framed-answers"), failed.end()) << run.out;
}

TEST(DoctorCommandLine, UsageErrorsAreOneLineOnStandardErrorAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"desktop", "--data-dir"}, {"desktop", "--frob"}, {"update"}, {"update", "a", "b"}};
  for (const auto& arguments : cases) {
    const DoctorRun run = runDoctor(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  const DoctorRun help = runDoctor({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: plovane-doctor desktop"), std::string::npos);
}

}  // namespace
}  // namespace plovane::testing
