/*
 * Checks that registering an application bundle writes a desktop entry whose Exec line starts the
 * bundle's executable, and that unusable bundles leave nothing behind. Helpers build a bundle on
 * disk from a property dictionary, and the tests hand its path to the system launch services.
 * XDG_DATA_HOME must point into the temporary folder before anything is registered, or the entries
 * would land in the user's own applications folder. The quoting and the folder lookup are also
 * tested by themselves.
 */
#include "plovane/platform/launch_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "desktop_entry.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::ScopedEnv;
using plovane::testing::TempDir;

namespace {

using enum LaunchServicesStatus;

LaunchServicesStatus registerURL(const fs::path& bundle, bool inUpdate) {
  return systemLaunchServices().registerURL(bundle, inUpdate);
}

// The executable is written under the fixed name Plovane, whatever CFBundleExecutable in `info`
// says, so a case can name a file that is not there.
fs::path makeApp(const fs::path& app, InfoDictionary info, bool withExecutable = true) {
  EXPECT_TRUE(writeInfoPlist(app, info));
  fs::create_directories(app / "Contents/MacOS");
  if (withExecutable) std::ofstream(app / "Contents/MacOS/Plovane") << "#!/bin/sh\n";
  return app;
}

InfoDictionary desktopInfo() {
  return {{"CFBundleIdentifier", std::string("com.plovane.desktop")},
          {"CFBundleExecutable", std::string("Plovane")},
          {"CFBundleName", std::string("Plovane")}};
}

TEST(LaunchServicesTest, ExecArgumentIsQuotedThenStringEscaped) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // A backslash in the path becomes two by quoting and four by string escaping. A percent sign is
  // doubled because it starts a field code in Exec. NUL, the control character 0x01 and malformed
  // UTF-8 give no argument at all.
  const Case cases[] = {
      {"/Apps/Plovane.app/Contents/MacOS/Plovane", R"("/Apps/Plovane.app/Contents/MacOS/Plovane")"},
      {"/my apps/x", R"("/my apps/x")"},
      // Reserved characters get a backslash, which the string escapes then double.
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME`id`", R"("/a\\$HOME\\`id\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%u", R"("/100%%u")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
      {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\x01" "b", std::nullopt},
      {"/bad\xFF", std::nullopt},
      {"/overlong\xC0\xAF", std::nullopt},
      {"/surrogate\xED\xA0\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopEntryExecArgument(c.path), c.exec) << c.path;
  }
}

TEST(LaunchServicesTest, ApplicationsFolderComesFromXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> dataHome, home;
    std::optional<fs::path> expected;
  };
  // An empty or relative XDG_DATA_HOME counts as unset, so HOME decides.
  const Case cases[] = {
      {"/data", "/home/u", fs::path("/data/applications")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/share/applications")},
      {"", "/home/u", fs::path("/home/u/.local/share/applications")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share/applications")},
  };
  for (const auto& c : cases) {
    ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(userApplicationsDirectory(), c.expected) << c.dataHome.value_or("(unset)");
  }
  // Without HOME the user database decides; it always names an absolute folder.
  ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto fallback = userApplicationsDirectory();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(LaunchServicesTest, RegisteringWritesAnEntryThatStartsTheBundleExecutable) {
  TempDir dir;
  ScopedEnv dataHome("XDG_DATA_HOME", (dir / "data").string());
  // The space, quotes and dollar sign in the folder name force the path through both escaping
  // steps.
  const fs::path app = makeApp(dir / "odd \"dir\" $x" / "Plovane.app", desktopInfo());

  ASSERT_EQ(registerURL(app, false), noError);

  // The file name is the bundle identifier plus ".desktop", hence the doubled ending.
  const fs::path entryPath = dir / "data/applications/com.plovane.desktop.desktop";
  auto entry = plovane::readWholeFile(entryPath.string());
  ASSERT_TRUE(entry);
  const std::string exec = *desktopEntryExecArgument((app / "Contents/MacOS/Plovane").string());
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Plovane\nExec=" + exec +
                "\nTerminal=false\n");
  // The expected text above came from the same quoting function, so this checks against a spelling
  // written by hand.
  EXPECT_NE(exec.find(R"(odd \\"dir\\" \\$x)"), std::string::npos) << exec;
  struct stat info {};
  ASSERT_EQ(::stat(entryPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Registering again replaces the entry and leaves no temporary file behind.
  ASSERT_EQ(registerURL(app, true), noError);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data/applications"), {}), 1);
}

TEST(LaunchServicesTest, UnusableBundlesAndUnwritableFoldersFail) {
  TempDir dir;
  ScopedEnv dataHome("XDG_DATA_HOME", (dir / "data").string());
  auto with = [](InfoDictionary info, const char* key, std::string value) {
    info[key] = std::move(value);
    return info;
  };
  struct Case {
    const char* name;
    InfoDictionary info;
    bool withExecutable;
  };
  InfoDictionary noIdentifier = desktopInfo();
  noIdentifier.erase("CFBundleIdentifier");
  // The identifier becomes a file name, so a slash could lead out of the applications folder. The
  // third case climbs from Contents/MacOS to a `bin` beside the bundle.
  const Case cases[] = {
      {"no identifier", noIdentifier, true},
      {"identifier with a slash", with(desktopInfo(), "CFBundleIdentifier", "../../evil"), true},
      {"executable outside Contents/MacOS", with(desktopInfo(), "CFBundleExecutable", "../../../bin"), true},
      {"executable missing", desktopInfo(), false},
  };
  for (const auto& c : cases) {
    const fs::path app = makeApp(dir / c.name / "Plovane.app", c.info, c.withExecutable);
    EXPECT_EQ(registerURL(app, false), badBundle) << c.name;
  }
  EXPECT_EQ(registerURL(dir / "absent.app", false), badBundle);
  // Bundles are checked before any folder is created, so a rejected one leaves no trace.
  EXPECT_FALSE(fs::exists(dir / "data"));

  // Running as root, permissions would not stop the write: a file where the folder should be does.
  const fs::path app = makeApp(dir / "good/Plovane.app", desktopInfo());
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data/applications") << "not a folder";
  // The bundle is usable this time, so the status must blame the write and not the bundle.
  EXPECT_EQ(registerURL(app, false), writeFailed);
}

}  // namespace
