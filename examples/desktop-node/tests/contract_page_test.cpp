// docs/desktop-contract.md against the programs: every figure the page sets in bold (a number,
// or code) must be one that a program states through a named constant or its behaviour, and
// every such figure must be on the page. A changed limit, time limit or text fails here until
// the page follows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "bridge_request.h"
#include "descriptor.h"
#include "entry.h"
#include "install.h"
#include "job.h"
#include "patterns.h"
#include "plovane/common/identifiers.h"
#include "plovane/host/frame.h"
#include "plovane/host/ipc_client.h"
#include "plovane/host/launcher.h"
#include "plovane/host/reply.h"
#include "plovane/host/request.h"
#include "plovane/manifest/host_probe.h"
#include "real_system.h"
#include "safari_bridge.h"
#include "temp_dir.h"
#include "web_extension_handler.h"

namespace plovane::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

// 1500 ms as "1.5 s", 4000 ms as "4 s", 350 ms as "350 ms": as the page writes time limits.
std::string duration(milliseconds time) {
  const auto ms = time.count();
  if (ms < 500 || ms % 100 != 0) return std::to_string(ms) + " ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

// 1048576 as "1,048,576".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The shortest run of `c` that `rule` accepts: the length a whole-value pattern demands.
template <typename Rule>
std::size_t lengthAccepted(Rule rule, char c) {
  for (std::size_t n = 1; n < 200; ++n)
    if (rule(std::string(n, c))) return n;
  return 0;
}

updater::Job validJob() {
  updater::Job job;
  job.app = "/Applications/Plovane.app";
  job.stagedApp = "/tmp/job/stage/Plovane.app";
  job.version = "2.0.0";
  job.team = "ABCDE12345";
  job.parentPid = 4242;
  job.nonce = std::string(48, 'a');
  job.job = "/tmp/job";
  job.resultFile = "/tmp/result.json";
  return job;
}

constexpr pid_t kNotTheUpdater = 999'999;

// The smallest parentPid that the job check accepts.
int smallestParentPid() {
  for (int pid = -1; pid < 100; ++pid) {
    updater::Job job = validJob();
    job.parentPid = pid;
    if (updater::checkJob(job, kNotTheUpdater).ok()) return pid;
  }
  return -1;
}

// `suffix` is what the job check demands at the end of `app` when it accepts it and refuses the
// same path with one letter more.
bool appSuffixIs(const std::string& suffix) {
  updater::Job job = validJob();
  job.app = "/Applications" + suffix;
  const bool accepted = updater::checkJob(job, kNotTheUpdater).ok();
  job.app += "x";
  return accepted && !updater::checkJob(job, kNotTheUpdater).ok();
}

// `stage` (relative to the job folder) is where the location check demands the staged bundle,
// on real folders: accepted there, refused one folder over.
bool stagedPathIs(const std::string& stage) {
  TempDir root("contract-page");
  updater::RealSystem system;
  updater::Job job = validJob();
  job.app = (root / "Applications/Plovane.app").string();
  job.job = (root / "job").string();
  job.resultFile = (root / "result.json").string();
  fs::create_directories(job.app);
  fs::create_directories(fs::path(job.job) / stage);
  fs::create_directories(fs::path(job.job) / "elsewhere/Plovane.app");
  job.stagedApp = job.job + "/" + stage;
  const bool accepted = updater::checkJobLocations(job, system).ok();
  job.stagedApp = job.job + "/elsewhere/Plovane.app";
  return accepted && !updater::checkJobLocations(job, system).ok();
}

// What the programs state, as the page writes it; each with where it comes from.
std::map<std::string, std::string> programFigures() {
  std::map<std::string, std::string> figures;
  auto add = [&](const std::string& figure, const std::string& source) { figures.emplace(figure, source); };

  // Identifiers and places.
  add(code(kDesktopBundleIdentifier), "kDesktopBundleIdentifier");
  add(code(kSafariExtensionBundleIdentifier), "kSafariExtensionBundleIdentifier");
  add(code(kUpdaterSigningIdentifier), "kUpdaterSigningIdentifier");
  add(code(kDataDirectorySubpath), "kDataDirectorySubpath");
  add(code(kDescriptorFileName), "kDescriptorFileName");
  add(code(kFromHostArgument), "kFromHostArgument");
  add(code(kUpdatedArgumentPrefix), "kUpdatedArgumentPrefix");
  add(std::to_string(host::kMaxBundleSearchLevels), "host kMaxBundleSearchLevels");
  add(std::to_string(safari::kContainingAppLevels), "bridge kContainingAppLevels");

  // The host.
  add(grouped(host::kMaxIncomingFrame), "host kMaxIncomingFrame");
  add(grouped(host::kMaxOutgoingFrame), "host kMaxOutgoingFrame");
  add(duration(host::kConnectTimeout), "host kConnectTimeout");
  add(duration(host::kExchangeTimeout), "host kExchangeTimeout");
  add(duration(host::kRetryWindow), "host kRetryWindow");
  add(duration(host::kRetryPause), "host kRetryPause");
  add(code(host::kDefaultMethod), "host kDefaultMethod");
  add(code(host::kLaunchRoute), "host kLaunchRoute");
  add(code(host::kEmptyAnswerBody), "host kEmptyAnswerBody");
  add(code(host::unavailableReply().Body), "host unavailableReply");
  if (auto answer = host::decodeResponse("{}")) add(std::to_string(answer->Status), "host status when missing");
  add(code(manifest::kPingMessage), "host-manifest kPingMessage");

  // The Safari bridge.
  const safari::SessionConfiguration session;
  add(duration(session.timeoutIntervalForRequest), "bridge timeoutIntervalForRequest");
  add(duration(session.timeoutIntervalForResource), "bridge timeoutIntervalForResource");
  add(std::to_string(safari::kDefaultBridgePort), "bridge kDefaultBridgePort");
  add(grouped(safari::kMaxBodyBytes), "bridge kMaxBodyBytes");
  add(std::to_string(safari::kAttemptsAfterLaunch), "bridge kAttemptsAfterLaunch");
  add(duration(safari::kPauseBeforeAttempt), "bridge kPauseBeforeAttempt");
  add(code(safari::unavailableReply().body), "bridge unavailableReply");
  for (const auto& route : safari::kRouteTable)
    add(code(std::string(route.method) + " " + std::string(route.path)), "bridge kRouteTable");
  add(code(safari::kExtensionHeader), "bridge kExtensionHeader");
  add(code(safari::SafariBridge::clientID), "bridge clientID");
  add(code(safari::kRequestHeader), "bridge kRequestHeader");
  add(code(safari::kRequestHeaderValue), "bridge kRequestHeaderValue");
  add(code(safari::kSecretHeader), "bridge kSecretHeader");
  add(code(safari::kContentType), "bridge kContentType");

  // The updater.
  const updater::InstallTimings timings;
  add(duration(timings.parentExitWait), "updater parentExitWait");
  add(duration(timings.healthWait), "updater healthWait");
  const updater::Job job = validJob();
  const updater::InstallPaths paths = updater::InstallPaths::of(job);
  add(code("<job>/" + paths.ready.filename().string()), "updater ready file");
  add(code(paths.health.filename().string()), "updater health file");
  const fs::path result = updater::jobResultPath(job);
  add(code(result.filename().string()), "updater result file");
  add(code("<job>/" + result.filename().string()), "updater result file");
  add(std::to_string(lengthAccepted(updater::isNonce, 'a')), "updater nonce rule");
  add(std::to_string(lengthAccepted(updater::isTeamIdentifier, 'A')), "updater team rule");
  add(std::to_string(smallestParentPid()), "updater job check");
  {
    updater::RealSystem system;
    const char* argv[] = {"PlovaneUpdater"};
    add(std::to_string(updater::runUpdater(1, argv, system)), "updater exit status of a failure");
  }
  if (appSuffixIs("/Plovane.app")) add(code("/Plovane.app"), "updater job check");
  if (stagedPathIs("stage/Plovane.app")) add(code("<job>/stage/Plovane.app"), "updater location check");
  return figures;
}

// The bold spans of the page that hold a figure: a number, or code.
std::multiset<std::string> pageFigures(const std::string& page) {
  std::multiset<std::string> figures;
  static const std::regex bold(R"(\*\*([^*]+)\*\*)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), bold); it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[1];
    if (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '`') figures.insert(text);
  }
  return figures;
}

const fs::path kRepository = fs::path(PLOVANE_EXAMPLE_DIR).parent_path().parent_path();

TEST(DesktopContractPage, EveryBoldFigureIsAProgramsAndEveryProgramFigureIsOnThePage) {
  const std::string page = readText(kRepository / "docs/desktop-contract.md");
  ASSERT_FALSE(page.empty());
  const std::map<std::string, std::string> programs = programFigures();
  const std::multiset<std::string> stated = pageFigures(page);

  for (const std::string& figure : stated)
    EXPECT_TRUE(programs.count(figure)) << "the page states **" << figure << "**, which no program does";
  for (const auto& [figure, source] : programs)
    EXPECT_TRUE(stated.count(figure)) << source << " is " << figure << ", which the page does not state in bold";
}

TEST(DesktopContractPage, TheSigningScriptUsesTheIdentifiersThePageNames) {
  const std::string script = readText(kRepository / "scripts/sign-for-tests.sh");
  EXPECT_NE(script.find("desktop_identifier=" + std::string(kDesktopBundleIdentifier) + "\n"), std::string::npos);
  EXPECT_NE(script.find("updater_identifier=" + std::string(kUpdaterSigningIdentifier) + "\n"), std::string::npos);
}

// The test's own figure rules, on figures of each kind.
TEST(DesktopContractPage, FiguresAreWrittenAsThePageWritesThem) {
  EXPECT_EQ(duration(milliseconds(1500)), "1.5 s");
  EXPECT_EQ(duration(milliseconds(500)), "0.5 s");
  EXPECT_EQ(duration(milliseconds(180'000)), "180 s");
  EXPECT_EQ(duration(milliseconds(350)), "350 ms");
  EXPECT_EQ(grouped(1'048'576), "1,048,576");
  const auto figures = pageFigures("**4 s** and **`ipc.json`** but not **Who runs it** or **3**");
  EXPECT_EQ(figures, (std::multiset<std::string>{"4 s", "`ipc.json`", "3"}));
}

}  // namespace
}  // namespace plovane::testing
