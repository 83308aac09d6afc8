#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plovane/common/unique_fd.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "system_calls.h"
#include "system_workspace.h"
#include "temp_dir.h"

namespace plovane::platform {
namespace {

namespace fs = std::filesystem;

// Reaps through the workspace until every application it started has ended; between rounds it
// blocks until the next child of this process ends. Returns how many still run (0 unless the
// wait fails).
std::size_t reapAll(SystemWorkspace& workspace) {
  std::size_t running;
  while ((running = workspace.reapExited()) > 0) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) break;
  }
  return running;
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
                                       "sid=$(ps -o sid= -p $$ | tr -d ' ')\n"
                                       "echo \"$# $([ \"$sid\" = $$ ] && echo leader) $(" +
                                       plovane::testing::shellDescriptorTarget(0) + ") $(" + plovane::testing::shellDescriptorTarget(1) + ")\" > '" +
                                       (report.string() + ".tmp") + "'\n"
                                       "mv '" + report.string() + ".tmp' '" + report.string() + "'\n");
  SystemWorkspace workspace;
  auto status = open(workspace, app);
  ASSERT_TRUE(status && status->ok());
  ASSERT_EQ(reapAll(workspace), 0u);  // the report is written before the application ends
  auto text = readWholeFile(report.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0 leader /dev/null /dev/null\n");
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
  EXPECT_EQ(workspace.reapExited(), 0u) << "nothing was started";
}

TEST_F(WorkspaceTest, StartedApplicationsThatEndAreReapedAtTheNextOpen) {
  // Each application tells its process number through a FIFO and ends. The test holds a writer
  // of its own, so that reading waits for data instead of seeing the end.
  const fs::path fifo = temp_.path() / "pids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid() && writer.valid());
  SystemWorkspace workspace;
  fs::path quick = makeApp("Quick.app", "#!/bin/sh\necho $$ > '" + fifo.string() + "'\n");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(workspace, quick)->ok());

  std::string told;
  while (std::count(told.begin(), told.end(), '\n') < 5) {
    pollfd ready{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the applications did not report";
    char chunk[256];
    ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    told.append(chunk, static_cast<std::size_t>(n));
  }
  std::vector<pid_t> pids;
  std::istringstream lines(told);
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 5u);
  // Wait, without reaping, until each has ended: now each lingers until someone reaps it (one
  // that ended before a later open was reaped by that open already).
  for (pid_t pid : pids) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    ASSERT_TRUE(waited == 0 || errno == ECHILD) << pid;
  }

  // The next open collects them, whatever becomes of it.
  ASSERT_FALSE(open(workspace, temp_.path() / "Missing.app")->ok());
  for (pid_t pid : pids) {
    siginfo_t info{};
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0)
        << pid << " is still ours to reap";
  }
  EXPECT_EQ(workspace.reapExited(), 0u);
}

}  // namespace
}  // namespace plovane::platform
