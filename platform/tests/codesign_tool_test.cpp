// The developer tool's command line: exit status and one-line reasons.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codesign_fixture.h"
#include "codesign_internal.h"
#include "temp_dir.h"

namespace plovane::testing::codesign {
namespace {

::testing::Environment* const pki = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// The result of one run of the tool; status is -1 when the process did not exit normally, which
// matches no expected status.
struct ToolRun {
  int status;
  std::string stderrText;
};

// The arguments are pasted into a shell command as they are, so callers must quote paths and
// requirements themselves. Standard output is dropped, and the error file is truncated by each
// run, so the text returned belongs to this run alone.
ToolRun runTool(const TempDir& dir, const std::string& arguments) {
  fs::path errors = dir / "stderr.txt";
  std::string command = std::string("'") + PLOVANE_BIN_DIR + "/plovane-codesign' " + arguments +
                        " >/dev/null 2>'" + errors.string() + "'";
  int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(errors).rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Works for paths without a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(CodesignToolTest, SignsAndVerifiesFromTheCommandLine) {
  // The tool is given no anchor on its command line here, so an app signed by the test PKI can
  // only verify when the configured anchor is that PKI's root.
  if (fs::path(platform::trustAnchorPath()) != kPki / "root.pem") {
    GTEST_SKIP() << "PLOVANE_TRUST_ANCHOR is set to another root";
  }
  TempDir dir;
  fs::path app = makeApp(dir.path());
  fs::path appex = app / "Contents/PlugIns/PlovaneSafari.appex";
  std::string team = "--cert " + quoted(kPki / "leaf-team.pem") + " --key " + quoted(kPki / "leaf-team.key");
  std::string requirement = "--requirement '" + kFullRequirement + "'";

  struct Step {
    std::string arguments;
    int status;
    std::string stderrPart;  // empty: nothing on stderr
  };
  // The steps share one bundle and depend on their order. The app cannot be signed until its
  // extension is, so the first signing fails, the ad hoc signing of the extension clears the way,
  // and the same signing command then succeeds. The verifications after it rely on that signature.
  const Step steps[] = {
      {"verify " + quoted(app), 1, "not signed at all"},
      {"sign --identifier com.plovane.desktop " + team + " " + quoted(app), 1, "nested code is not signed"},
      {"sign --adhoc --identifier com.plovane.desktop.safari " + quoted(appex), 0, ""},
      {"sign --identifier com.plovane.desktop " + team + " " + quoted(app), 0, ""},
      {"verify " + requirement + " " + quoted(app), 0, ""},
      {"verify --requirement 'identifier \"com.plovane.other\"' " + quoted(app), 1, "does not satisfy"},
      {"verify --requirement 'identifier com.plovane.desktop' " + quoted(app), 1, "does not compile"},
      {"sign --identifier com.plovane.desktop --cert " + quoted(kPki / "leaf-team.pem") + " --key " +
           quoted(kPki / "leaf-other.key") + " " + quoted(app), 1, "does not match"},
      {"sign --identifier com.plovane.desktop --cert " + quoted(kPki / "leaf-team.pem") + " " + quoted(app), 2, "usage"},
      {"sign --adhoc " + quoted(app), 2, "usage"},
      {"verify " + quoted(app) + " " + quoted(app), 2, "usage"},
      {"frobnicate " + quoted(app), 2, "usage"},
      {"verify " + quoted(dir / "absent.app"), 1, "does not exist"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arguments);
    ToolRun run = runTool(dir, step.arguments);
    EXPECT_EQ(run.status, step.status);
    if (step.stderrPart.empty()) {
      EXPECT_EQ(run.stderrText, "");
    } else {
      EXPECT_NE(run.stderrText.find(step.stderrPart), std::string::npos) << run.stderrText;
    }
    // Status 1 is a refusal and must give its reason on a single line; status 2 is a wrong command
    // line, where the usage text may be longer.
    if (step.status == 1) {
      EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << "one line";
    }
  }
}

}  // namespace
}  // namespace plovane::testing::codesign
