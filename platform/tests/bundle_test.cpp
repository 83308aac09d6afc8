/*
 * Exercises Bundle::open and the lookups on its result against folders built in temporary
 * directories, and the search for the bundle around an executable path. A folder opens even when
 * its Info.plist is absent, malformed or not a regular file, and its identifier lookup then comes
 * back empty. A missing path or a plain file does not open at all. The tests therefore check the
 * opened result first and the values inside it second.
 */
#include "plovane/platform/bundle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::TempDir;

namespace {

TEST(BundleTest, ReadsXmlAndBinaryInfoPlistWithTypesKept) {
  for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
    TempDir dir;
    const fs::path app = dir / "Plovane.app";
    // Nothing has created the app folder yet, so writeInfoPlist has to make the folders on the way
    // as well.
    ASSERT_TRUE(writeInfoPlist(app,
                               {{"CFBundleIdentifier", std::string("com.plovane.desktop")},
                                {"CFBundleExecutable", std::string("Plovane")},
                                {"CFBundleShortVersionString", std::uint64_t{3}},
                                {"Flag", true}},
                               format));
    auto bundle = Bundle::open(app);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.plovane.desktop");
    // No file was written at this path: it is put together from CFBundleExecutable and does not
    // depend on the executable existing.
    EXPECT_EQ(bundle->executablePath(), app / "Contents/MacOS/Plovane");
    auto version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    ASSERT_TRUE(version);
    EXPECT_FALSE(std::holds_alternative<std::string>(*version)) << "a number is not a string";
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Flag"), InfoValue(true));
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Missing"));
  }
}

TEST(BundleTest, DirectoryWithoutInfoPlistOpensWithoutIdentifier) {
  TempDir dir;
  auto bundle = Bundle::open(dir.path());
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->bundleIdentifier());
  EXPECT_FALSE(bundle->executablePath());
}

TEST(BundleTest, GarbageOrNonDictionaryInfoPlistGivesEmptyDictionary) {
  TempDir dir;
  fs::create_directories(dir / "X.app/Contents");
  std::ofstream(dir / "X.app/Contents/Info.plist") << "<plist><array/></plist>";
  EXPECT_FALSE(Bundle::open(dir / "X.app")->bundleIdentifier());
  // Opening the stream again truncates the file, so these bytes replace the array plist instead of
  // following it.
  std::ofstream(dir / "X.app/Contents/Info.plist") << "\x01\x02 not a plist";
  EXPECT_FALSE(Bundle::open(dir / "X.app")->bundleIdentifier());
}

// Another user may put anything at Info.plist: what is not a regular file is not waited on nor
// read, and the bundle opens as one without a description.
TEST(BundleTest, InfoPlistThatIsNoRegularFileOpensPromptlyWithEmptyDictionary) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"FIFO with no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    // The first four characters give FIFO.app, link.app and fold.app. They must stay distinct,
    // because the three kinds share one temporary directory.
    const fs::path app = dir / (std::string(name).substr(0, 4) + ".app");
    fs::create_directories(app / "Contents");
    const fs::path info = app / "Contents/Info.plist";
    make(info);
    // The open runs on its own thread so that a blocked call becomes a reported failure after five
    // seconds and not a hung test.
    auto opened = std::async(std::launch::async, [&] { return Bundle::open(app); });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "Bundle::open blocked";
      // Releases a reader blocked on the FIFO, so that the test ends.
      ::close(::open(info.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Waits for the thread to end, so the references it captured stay valid for as long as it
    // runs.
    auto bundle = opened.get();
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->bundleIdentifier());
  }
}

TEST(BundleTest, MissingPathOrRegularFileIsNotABundle) {
  TempDir dir;
  EXPECT_FALSE(Bundle::open(dir / "absent.app"));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(Bundle::open(dir / "file"));
}

TEST(BundleTest, EnclosingBundleOfExecutable) {
  EXPECT_EQ(bundleEnclosingExecutable("/A/X.app/Contents/MacOS/exe"), fs::path("/A/X.app"));
  EXPECT_FALSE(bundleEnclosingExecutable("/usr/bin/node"));
  // Without Contents/MacOS/exe only the root folder is left, and that does not count as a bundle.
  EXPECT_FALSE(bundleEnclosingExecutable("/Contents/MacOS/exe"));
}

}  // namespace
