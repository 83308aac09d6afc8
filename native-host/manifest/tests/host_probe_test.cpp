// Starting a host as the browser does: the real plovane-native-host, and small scripts that
// misbehave the ways a wrong `path` does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/manifest/host_probe.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Gives each test its own temporary folder for its scripts, and a check that the probe has reaped
// the processes it started.
class HostProbeTest : public ::testing::Test {
 protected:
  // Writes an executable shell script into the "hosts" subfolder and returns its path. Records and
  // marks are kept outside that subfolder.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path folder = dir_ / "hosts";
    fs::create_directories(folder);
    const std::string path = (folder / name).string();
    // The stream is a temporary and closes at the end of this statement. The script is then
    // complete, and no longer open for writing, which on Linux would make starting it fail.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // waitpid gives 0 while a child still runs and a process number for one that ended without being
  // reaped. Only -1 with ECHILD means that no child is left. It sees direct children only, not
  // processes that those have started.
  static void expectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  testing::TempDir dir_{"plovane-host-probe"};
};

TEST_F(HostProbeTest, TheRealHostAnswers503WhenTheDesktopApplicationIsNotRunning) {
  // The data folder exists but is empty, so the host finds no descriptor and answers 503 itself.
  fs::create_directories(dir_ / "data");
  testing::ScopedEnv data("PLOVANE_USER_DATA_DIR", (dir_ / "data").string());
  ProcessHostProbe probe(kProbeTimeout);
  const ProbeOutcome outcome = probe.pingAll({{std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", kOrigin}}).at(0);
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::desktopNotRunning) << outcome.detail;
  EXPECT_EQ(outcome.status, 503);
  expectNoChildLeft();
}

TEST_F(HostProbeTest, StartsTheHostInItsFolderWithTheOriginAndThePing) {
  const std::string record = (dir_ / "record").string();
  // cat returns only at the end of its input. The reported ending therefore also shows that the
  // probe closes the host's standard input after sending the ping; otherwise the script would run
  // on until the limit of 5 s.
  const std::string host = script("recorder", "pwd >" + record + ".cwd; echo \"$@\" >" + record +
                                                  ".args; cat >" + record + ".input");
  ProcessHostProbe probe(5s);
  const ProbeOutcome outcome = probe.pingAll({{host, kOrigin}}).at(0);
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::noAnswer);
  EXPECT_EQ(outcome.detail, "the host ended without a reply");
  EXPECT_EQ(readWholeFile(record + ".cwd").value(), (dir_ / "hosts").string() + "\n");
  // The origin is the only argument: anything passed after it would appear on the same line.
  EXPECT_EQ(readWholeFile(record + ".args").value(), kOrigin + "\n");
  // The message is a four-byte length, lowest byte first, and then the JSON: 0x11 is 17, the size
  // of {"route":"/ping"}. The explicit size 4 is needed because the zero bytes would otherwise end
  // the string after its first character.
  EXPECT_EQ(readWholeFile(record + ".input").value(), std::string("\x11\0\0\0", 4) + R"({"route":"/ping"})");
  expectNoChildLeft();
}

TEST_F(HostProbeTest, HostsThatDoNotAnswer) {
  struct Case { const char* what; std::string host; std::string detailStart; };
  // In the first case the leading four bytes "xxxx", read as a length, would be 0x78787878, about
  // two thousand million. "exec sleep" replaces the shell, so the sleeping process is the host
  // itself, and "exec >&-" closes its output while it keeps running.
  const Case cases[] = {
      {"not a reply record", script("garbage", "printf 'xxxxxxxx'"), "the host's reply is not a reply record"},
      {"ends at once", script("quits", "exit 3"), "the host ended without a reply"},
      {"never answers", script("sleeps", "exec sleep 30"), "the host did not answer within 300 ms"},
      {"closes its output and stays", script("stays", "exec >&-; exec sleep 30"),
       "the host closed its output without a reply but still runs"},
      {"a frame of length 0", script("empty", "printf '\\000\\000\\000\\000'"), "the host's reply is not a reply record"},
      {"cannot start", (dir_ / "missing").string(), "the host did not start"},
  };
  for (const Case& c : cases) {
    // The limit appears in the expected text "within 300 ms", so the two must be changed together.
    ProcessHostProbe probe(300ms);
    const auto started = std::chrono::steady_clock::now();
    const ProbeOutcome outcome = probe.pingAll({{c.host, kOrigin}}).at(0);
    EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::noAnswer) << c.what;
    EXPECT_TRUE(outcome.detail.starts_with(c.detailStart)) << c.what << ": " << outcome.detail;
    // Far above the limit of 300 ms to allow for slow machines, yet far below the 30 s of the
    // sleeping scripts: the probe must not wait for those to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
    expectNoChildLeft();
  }
}

// A frame written by printf in a script: the length as octal escapes, then the payload.
std::string printfFrame(const std::string& payload) {
  std::string text = "printf '";
  // Takes the length apart from the lowest byte up. A payload of 26 bytes, such as
  // {"body":"{}","status":200}, gives \032\000\000\000, since 26 is 32 in octal.
  for (int shift = 0; shift < 32; shift += 8) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>((payload.size() >> shift) & 0xFFu));
    text += octal;
  }
  // The payload becomes part of a printf format inside single quotes, so it must not contain a
  // quote, a percent sign or a backslash.
  return text + payload + "'";
}

TEST_F(HostProbeTest, HostsRunTogetherWithinOneTimeLimitAndAnswerInOrder) {
  // Silent hosts stand between those that reply. Outcomes collected in the order of finishing
  // would put the replies first and so fail the comparison by position below.
  const std::vector<ProbeRequest> requests = {
      {script("slow-1", "exec sleep 30"), kOrigin},
      {script("answers", printfFrame(R"({"body":"{}","status":200})")), kOrigin},
      {script("slow-2", "exec sleep 30"), kOrigin},
      {script("no-desktop", printfFrame(R"({"status":503,"body":"{}"})")), kOrigin},
      {script("slow-3", "exec sleep 30"), kOrigin},
      {script("not-a-record", printfFrame(R"({"status":200})")), kOrigin},
  };
  ProcessHostProbe probe(1s);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<ProbeOutcome> outcomes = probe.pingAll(requests);
  // One after another, the three silent hosts alone would take 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  // The loop below uses the same index for the outcomes and the expected list, so the sizes must
  // agree first.
  ASSERT_EQ(outcomes.size(), requests.size());
  using Kind = ProbeOutcome::Kind;
  // A host without a usable answer has status 0. That includes the last one, which sends a
  // well-formed frame whose record has no "body".
  const std::vector<std::pair<Kind, int>> expected = {{Kind::noAnswer, 0}, {Kind::desktopAnswered, 200},
                                                      {Kind::noAnswer, 0}, {Kind::desktopNotRunning, 503},
                                                      {Kind::noAnswer, 0}, {Kind::noAnswer, 0}};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(std::make_pair(outcomes[i].kind, outcomes[i].status), expected[i]) << i << ": " << outcomes[i].detail;
  }
  expectNoChildLeft();
}

TEST_F(HostProbeTest, AHostThatDoesNotEndIsEndedWithEverythingItStarted) {
  // The host's own child would leave a mark half a second later, were it still there.
  const std::string mark = (dir_ / "left-running").string();
  // The part in parentheses runs in the background as a process of its own, while exec turns the
  // shell into the sleeping host. Ending only the host would leave that child running.
  const std::string host = script("starts-a-child", "(sleep 0.5; touch " + mark + ") & exec sleep 30");
  ProcessHostProbe probe(200ms);
  EXPECT_EQ(probe.pingAll({{host, kOrigin}}).at(0).kind, ProbeOutcome::Kind::noAnswer);
  // Covers the host alone; the child it started is not a child of the test, which is why the mark
  // is needed.
  expectNoChildLeft();
  // The probe gives up after 200 ms and the mark would be made at about 500 ms. Waiting another
  // second passes that moment, so a missing mark then means that the child was ended.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(mark)) << "the host's child survived the probe";
}

TEST(HostReply, TheVerdictOfTheHostsAnswer) {
  using Kind = ProbeOutcome::Kind;
  // A reply counts only as an object with a "body" and a numeric status, in either order;
  // otherwise the outcome is noAnswer with status 0. Of the valid replies here, only the 503
  // becomes desktopNotRunning, while a 401 is still an answer.
  struct Case { std::string payload; Kind kind; int status; };
  const Case cases[] = {
      {R"({"body":"{\"ok\":true}","status":200})", Kind::desktopAnswered, 200},
      {R"({"status":401,"body":"{}"})", Kind::desktopAnswered, 401},
      {R"({"body":"{}","status":503})", Kind::desktopNotRunning, 503},
      {R"({"status":503})", Kind::noAnswer, 0},
      {R"({"body":"{}","status":"200"})", Kind::noAnswer, 0},
      {R"([200])", Kind::noAnswer, 0},
      {"not json", Kind::noAnswer, 0},
  };
  for (const Case& c : cases) {
    // Takes the payload without its length, so the verdict is tested without starting a process.
    const ProbeOutcome outcome = outcomeOfReply(c.payload);
    EXPECT_EQ(outcome.kind, c.kind) << c.payload;
    EXPECT_EQ(outcome.status, c.status) << c.payload;
  }
}

}  // namespace
}  // namespace plovane::manifest
