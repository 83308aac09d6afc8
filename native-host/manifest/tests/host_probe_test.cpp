// Starting a host as the browser does: the real plovane-native-host, and small scripts that
// misbehave the ways a wrong `path` does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "plovane/common/file_io.h"
#include "plovane/manifest/host_probe.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

class HostProbeTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path folder = dir_ / "hosts";
    fs::create_directories(folder);
    const std::string path = (folder / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  static void expectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  testing::TempDir dir_{"plovane-host-probe"};
};

TEST_F(HostProbeTest, TheRealHostAnswers503WhenTheDesktopApplicationIsNotRunning) {
  fs::create_directories(dir_ / "data");
  testing::ScopedEnv data("PLOVANE_USER_DATA_DIR", (dir_ / "data").string());
  ProcessHostProbe probe(kProbeTimeout);
  const ProbeOutcome outcome = probe.ping({std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", kOrigin});
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::desktopNotRunning) << outcome.detail;
  EXPECT_EQ(outcome.status, 503);
  expectNoChildLeft();
}

TEST_F(HostProbeTest, StartsTheHostInItsFolderWithTheOriginAndThePing) {
  const std::string record = (dir_ / "record").string();
  const std::string host = script("recorder", "pwd >" + record + ".cwd; echo \"$@\" >" + record +
                                                  ".args; cat >" + record + ".input");
  ProcessHostProbe probe(5s);
  const ProbeOutcome outcome = probe.ping({host, kOrigin});
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::noAnswer);
  EXPECT_EQ(outcome.detail, "the host ended without a reply");
  EXPECT_EQ(readWholeFile(record + ".cwd").value(), (dir_ / "hosts").string() + "\n");
  EXPECT_EQ(readWholeFile(record + ".args").value(), kOrigin + "\n");
  EXPECT_EQ(readWholeFile(record + ".input").value(), std::string("\x11\0\0\0", 4) + R"({"route":"/ping"})");
  expectNoChildLeft();
}

TEST_F(HostProbeTest, HostsThatDoNotAnswer) {
  struct Case { const char* what; std::string host; std::string detailStart; };
  const Case cases[] = {
      {"not a reply record", script("garbage", "printf 'xxxxxxxx'"), "the host's reply is not a reply record"},
      {"ends at once", script("quits", "exit 3"), "the host ended without a reply"},
      {"never answers", script("sleeps", "exec sleep 30"), "the host did not answer within 300 ms"},
      {"cannot start", (dir_ / "missing").string(), "the host did not start"},
  };
  for (const Case& c : cases) {
    ProcessHostProbe probe(300ms);
    const auto started = std::chrono::steady_clock::now();
    const ProbeOutcome outcome = probe.ping({c.host, kOrigin});
    EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::noAnswer) << c.what;
    EXPECT_TRUE(outcome.detail.starts_with(c.detailStart)) << c.what << ": " << outcome.detail;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
    expectNoChildLeft();
  }
}

}  // namespace
}  // namespace plovane::manifest
