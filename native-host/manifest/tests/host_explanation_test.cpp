// The real host's 503 and 401 answers, explained by what the host met: the check names the cause
// instead of calling every failure "not running".

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_standin.h"
#include "plovane/common/file_io.h"
#include "plovane/manifest/host_probe.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Starts the built host from PLOVANE_BIN_DIR and returns its single outcome. Callers set
// PLOVANE_USER_DATA_DIR beforehand, because that folder decides what the host finds.
ProbeOutcome pingRealHost() {
  ProcessHostProbe probe(kProbeTimeout);
  return probe.pingAll({{std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", kOrigin}}).at(0);
}

TEST(HostAnswerExplained, Each503NamesWhatTheHostMet) {
  struct Case {
    const char* what;
    const char* descriptor;  // nullptr: no file
    const char* explanation;
  };
  // The explanations are fragments to be searched for, since the full text can contain the path of
  // a temporary folder that changes with each run.
  const Case cases[] = {
      {"no descriptor", nullptr, "no descriptor at "},
      {"descriptor not JSON", "{port", "unusable: the host cannot decode it"},
      {"descriptor without token", R"({"port":5000})", "unusable: the host needs a non-empty \"token\""},
      // Port 1 is privileged and unused here: nothing listens on it.
      {"port closed", R"({"port":1,"httpPort":2,"pid":3,"token":"t"})", "port 1 closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps the ipc.json of one case from being found by the next.
    testing::TempDir dir("plovane-host-explained");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // With a null descriptor the data folder exists but has no ipc.json in it, which is the first
    // case.
    if (c.descriptor) {
      ASSERT_TRUE(writeFileAtomically((data / "ipc.json").string(), c.descriptor, 0600));
    }
    testing::ScopedEnv env("PLOVANE_USER_DATA_DIR", data.string());
    const ProbeOutcome outcome = pingRealHost();
    // The kind is the same for all four causes; only the detail tells them apart.
    EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::desktopNotRunning);
    EXPECT_NE(outcome.detail.find(c.explanation), std::string::npos) << outcome.detail;
  }
}

TEST(HostAnswerExplained, ARefusedTokenSaysTheDescriptorIsStaleOrThePortTaken) {
  testing::TempDir dir("plovane-host-explained");
  testing::DesktopStandin standin(testing::StandinFiles::in(dir.path()), {"--misbehave", "token-mismatch"});
  ASSERT_TRUE(standin.up());
  testing::ScopedEnv env("PLOVANE_USER_DATA_DIR", standin.files().dataDir.string());
  const ProbeOutcome outcome = pingRealHost();
  // A 401 counts as an answer, because something on the port did reply. The detail must therefore
  // name both possible causes: a stale descriptor, or another program on that port.
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::desktopAnswered);
  EXPECT_EQ(outcome.status, 401);
  EXPECT_EQ(outcome.detail,
            "the desktop application refused the token: ipc.json is stale or another program owns the port");
}

}  // namespace
}  // namespace plovane::manifest
