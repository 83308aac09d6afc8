#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "system_workspace.h"
#include "temp_dir.h"

namespace plovane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Children of this process that have exited and not been reaped.
int zombieChildren() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++count;
  }
  ::closedir(proc);
  return count;
}

std::optional<Status> open(Workspace& workspace, const fs::path& application) {
  std::optional<Status> result;
  int calls = 0;
  workspace.openApplication(application, OpenConfiguration{false}, [&](Status status) {
    ++calls;
    result = std::move(status);
  });
  EXPECT_EQ(calls, 1);
  return result;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  fs::path makeApp(const std::string& name, const std::optional<std::string>& script) {
    fs::path app = temp_.path() / name;
    fs::create_directories(app / "Contents" / "MacOS");
    EXPECT_TRUE(writeInfoPlist(app, {{"CFBundleExecutable", std::string("Run")}}));
    if (script) {
      EXPECT_TRUE(writeFileAtomically((app / "Contents/MacOS/Run").string(), *script, 0755));
    }
    return app;
  }
  plovane::testing::TempDir temp_;
};

TEST_F(WorkspaceTest, StartsTheBundleExecutableDetachedWithoutArguments) {
  // The application reports its arguments, whether it leads its own session, and its streams.
  fs::path report = temp_.path() / "report";
  fs::path app = makeApp("Report.app", "#!/bin/sh\n"
                                       "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                                       "echo \"$# $([ \"$sid\" = $$ ] && echo leader) $(readlink /proc/$$/fd/0) "
                                       "$(readlink /proc/$$/fd/1)\" > '" + (report.string() + ".tmp") + "'\n"
                                       "mv '" + report.string() + ".tmp' '" + report.string() + "'\n");
  SystemWorkspace workspace;
  auto status = open(workspace, app);
  ASSERT_TRUE(status && status->ok());
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(5ms);
  auto text = readWholeFile(report.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0 leader /dev/null /dev/null\n");
  for (int i = 0; i < 1000 && workspace.startedCount() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
    workspace.reapExited();
  }
  EXPECT_EQ(workspace.startedCount(), 0u);
}

TEST_F(WorkspaceTest, ReportsStartErrors) {
  SystemWorkspace workspace;
  fs::path noBundle = temp_.path() / "Missing.app";
  fs::path noExecutable = makeApp("Empty.app", std::nullopt);
  fs::path notExecutable = makeApp("Plain.app", std::nullopt);
  ASSERT_TRUE(writeFileAtomically((notExecutable / "Contents/MacOS/Run").string(), "text", 0644));
  for (const auto& app : {noBundle, noExecutable, notExecutable}) {
    auto status = open(workspace, app);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ok()) << app;
  }
  EXPECT_EQ(open(workspace, noExecutable)->error(), Error::system(ENOENT));
  EXPECT_EQ(open(workspace, notExecutable)->error(), Error::system(EACCES));
  EXPECT_EQ(workspace.startedCount(), 0u);
}

TEST_F(WorkspaceTest, StartedApplicationsThatEndAreReaped) {
  SystemWorkspace workspace;
  fs::path app = makeApp("Quick.app", "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(workspace, app)->ok());
  for (int i = 0; i < 1000 && zombieChildren() < static_cast<int>(workspace.startedCount()); ++i) std::this_thread::sleep_for(5ms);
  workspace.reapExited();
  EXPECT_EQ(workspace.startedCount(), 0u);
  EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace plovane::platform
