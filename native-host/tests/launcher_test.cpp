// Finding the desktop application and starting it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "plovane/common/file_io.h"
#include "plovane/host/launcher.h"
#include "system_calls.h"
#include "temp_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace plovane::host;
using plovane::host::testing::ScopedEnv;

// Checks how the desktop application is located and started, from the pure decision functions up
// to a real child process. findAppExecutableFrom picks a path from a setting or the host's own
// location, desktopStartRequest turns such a path into a start request, and launchDesktop is run
// end to end with PLOVANE_APP_PATH set. The last two tests change the process environment through
// ScopedEnv, and this one changes the working directory, so each change must be undone before its
// temporary directory goes away.
TEST(FindAppExecutableTest, SettingThenEnclosingBundle) {
  plovane::testing::TempDir dir("plovane-host-find");
  const std::string existing = dir.path().string();
  fs::create_directories(dir / "Tools.app");
  struct Case {
    std::string setting, executable, startDirectory, expected;
  };
  const std::string host = "/Applications/Plovane.app/Contents/MacOS/plovane-native-host";
  // Bundles such as /A.app are never created here, so the upward search goes by the path text
  // alone, whereas a setting must exist on disk. Counting starts at the executable's parent: for
  // /A.app/1/2/3/4/5/host, folder 5 is the first directory and A.app the sixth.
  const Case cases[] = {
      {"", host, "/", "/Applications/Plovane.app"},
      {"  " + existing + "\t", host, "/", existing},                    // trimmed, exists
      {existing + "/missing.app", host, "/", "/Applications/Plovane.app"},  // does not exist: ignored
      {"", "/A.app/1/2/3/4/5/host", "/", "/A.app"},                     // sixth directory
      {"", "/A.app/1/2/3/4/5/6/host", "/", ""},                         // seventh: too far
      {"", "/Outer.app/Inner.app/Contents/MacOS/host", "/", "/Outer.app/Inner.app"},  // the nearest
      {"", "/x/Plovane.APP/Contents/MacOS/host", "/", ""},              // letter case counts
      {"", "Plovane.app/Contents/MacOS/host", "/work", "/work/Plovane.app"},
      {"", "./Plovane.app/Contents/MacOS/host", "/work", "/work/Plovane.app"},
      {"", "../p/Plovane.app/Contents/MacOS/host", "/work/x", "/work/p/Plovane.app"},
      {"", "Plovane.app/Contents/MacOS/host", "", ""},                  // no directory at start
      {"", "", "/", ""},
      {"", "/usr/bin/host", "/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findAppExecutableFrom(c.setting, c.executable, c.startDirectory), c.expected) << c.executable;
  // A relative setting is checked against the working directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // The host path would give /Applications/Plovane.app, so this result shows that the setting wins
  // and comes back relative, as written.
  EXPECT_EQ(findAppExecutableFrom("Tools.app", host, "/"), "Tools.app");
  // A mismatch above does not end the test, because EXPECT_EQ carries on, so the old directory is
  // restored before the temporary one is removed.
  fs::current_path(cwd);
}

TEST(LaunchDesktopTest, BundleGoesThroughTheOpenerAndAnythingElseStartsDetached) {
  const auto bundle = desktopStartRequest("/Applications/Plovane.app");
  EXPECT_EQ(bundle.program, PLOVANE_OPENER);
  EXPECT_EQ(bundle.arguments, (std::vector<std::string>{"-g", "/Applications/Plovane.app", "--args", "--from-host"}));
  EXPECT_EQ(bundle.newSession, plovane::platform::NewSession::no);

  const auto direct = desktopStartRequest("/opt/plovane/run");
  EXPECT_EQ(direct.program, "/opt/plovane/run");
  EXPECT_EQ(direct.arguments, (std::vector<std::string>{"--from-host"}));
  EXPECT_EQ(direct.newSession, plovane::platform::NewSession::yes);
  EXPECT_EQ(direct.environment, std::nullopt);
  EXPECT_TRUE(direct.workingDirectory.empty());
  // With all three streams on null, nothing the application prints can reach the streams of the
  // process that started it.
  for (const auto* request : {&bundle, &direct}) {
    EXPECT_EQ(request->standardInput, plovane::platform::StreamMode::null);
    EXPECT_EQ(request->standardOutput, plovane::platform::StreamMode::null);
    EXPECT_EQ(request->standardError, plovane::platform::StreamMode::null);
  }
  // A bare name found in the working directory is started from there, not looked up on PATH.
  EXPECT_EQ(desktopStartRequest("Plovane").program, "./Plovane");
}

TEST(LaunchDesktopTest, StartsProgramNamedBySetting) {
  plovane::testing::TempDir dir("plovane-host-launch");
  const fs::path script = dir / "desktop";
  const fs::path record = dir / "record";
  {
    // Streaming an fs::path writes it in double quotes, which the shell accepts even with .tmp
    // appended. The rename makes the record appear only once complete, and the enclosing block
    // closes the script before it is run.
    std::ofstream out(script);
    // Records its arguments, whether it leads its own session, and its standard streams.
    out << "#!/bin/sh\n"
        << "sid=$(ps -o sid= -p $$ | tr -d ' ')\n"
        << "lead=no; [ \"$sid\" = \"$$\" ] && lead=yes\n"
        << "echo \"$* lead=$lead stdout=$(" << plovane::testing::shellDescriptorTarget(1) << ")\" > " << record
        << ".tmp\n"
        << "mv " << record << ".tmp " << record << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv setting("PLOVANE_APP_PATH", script.string());
  ASSERT_TRUE(launchDesktop());
  std::string seen;
  (void)plovane::testing::awaitInFolder(dir.path(), [&] {
    // The wait's own result is dropped: on a time-out `seen` is still empty and the comparison
    // below fails.
    auto text = plovane::readWholeFile(record.string());
    seen = text ? *text : "";
    return text.ok();
  }, std::chrono::seconds(5));
  EXPECT_EQ(seen, "--from-host lead=yes stdout=/dev/null\n");
}

TEST(LaunchDesktopTest, FailsWhenNothingCanBeStarted) {
  if (!plovane::testing::spawnReportsFailedExec()) {
    GTEST_SKIP() << "posix_spawn here does not report a program that cannot start (an emulator starts children "
                    "as a plain fork), so a failed start cannot be seen";
  }
  plovane::testing::TempDir dir("plovane-host-launch");
  {
    // The directory exists, so the setting is accepted, and the failure comes only when the system
    // refuses to execute it.
    ScopedEnv setting("PLOVANE_APP_PATH", dir.path().string());  // a directory, not a bundle
    EXPECT_FALSE(launchDesktop());
  }
  {
    // No usable setting, and the test binary lies in no bundle.
    ScopedEnv setting("PLOVANE_APP_PATH", (dir / "missing").string());
    auto launched = launchDesktop();
    // Must be an ASSERT, since the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, kNoExecutableMessage);
  }
}
