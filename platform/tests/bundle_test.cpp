#include "plovane/platform/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::TempDir;

namespace {

TEST(BundleTest, ReadsXmlAndBinaryInfoPlistWithTypesKept) {
  for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
    TempDir dir;
    const fs::path app = dir / "Plovane.app";
    ASSERT_TRUE(writeInfoPlist(app,
                               {{"CFBundleIdentifier", std::string("com.plovane.desktop")},
                                {"CFBundleExecutable", std::string("Plovane")},
                                {"CFBundleShortVersionString", std::uint64_t{3}},
                                {"Flag", true}},
                               format));
    auto bundle = Bundle::open(app);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.plovane.desktop");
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
  std::ofstream(dir / "X.app/Contents/Info.plist") << "\x01\x02 not a plist";
  EXPECT_FALSE(Bundle::open(dir / "X.app")->bundleIdentifier());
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
  EXPECT_FALSE(bundleEnclosingExecutable("/Contents/MacOS/exe"));
}

}  // namespace
