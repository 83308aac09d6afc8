// The updater's lock on a real folder: a brief shared holder (someone looking whether an update
// runs) is waited out; an exclusive holder (another updater) still means the fixed message.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plovane/common/unique_fd.h"
#include "real_system.h"
#include "temp_dir.h"

namespace plovane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateLock, ABriefSharedHolderIsWaitedOutAnExclusiveOneRefuses) {
  struct Row {
    const char* name;
    int operation;                    // the other holder's lock
    std::chrono::milliseconds holds;  // how long before it lets go
    bool taken;
  };
  const Row rows[] = {
      {"a look (shared, 100 ms)", LOCK_SH, 100ms, true},
      {"another updater (exclusive, whole run)", LOCK_EX, 1000ms, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plovane::testing::TempDir root{"update-lock"};
    const fs::path apps = root.path() / "Applications";
    fs::create_directory(apps);
    InstallPaths paths;
    paths.app = apps / "Plovane.app";
    paths.appFolder = apps;
    paths.jobFolder = root.path() / "job";
    paths.staged = paths.jobFolder / "stage/Plovane.app";
    RealSystem system;
    ASSERT_TRUE(system.pin(paths).ok());

    UniqueFd other(::open((apps / kUpdateLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(::flock(other.get(), row.operation | LOCK_NB), 0);
    std::thread letGo([&] {
      std::this_thread::sleep_for(row.holds);
      ::flock(other.get(), LOCK_UN);
    });
    const auto begin = std::chrono::steady_clock::now();
    const Status locked = system.lockUpdates(apps);
    const auto took = std::chrono::steady_clock::now() - begin;
    letGo.join();
    if (row.taken) {
      EXPECT_TRUE(locked.ok()) << locked.error().message;
      system.unlockUpdates();
    } else {
      ASSERT_FALSE(locked.ok());
      EXPECT_EQ(locked.error().message, kUpdateInProgress);
      EXPECT_LT(took, 1s) << "a second updater must fail at once";
    }
  }
}

}  // namespace
}  // namespace plovane::updater
