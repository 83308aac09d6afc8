#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>

#include "bundle_copy.h"
#include "plovane/common/file_io.h"
#include "temp_dir.h"
#include "update_error.h"

namespace plovane::updater {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& contents, mode_t mode) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(writeFileAtomically(path.string(), contents, mode).ok());
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

TEST(CopyBundle, KeepsLinksModesAttributesAndContents) {
  testing::TempDir dir("updater-copy");
  const fs::path from = dir / "from.app";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  put(from / "Contents/MacOS/Plovane", "#!/bin/sh\n", 0755);
  put(from / "Contents/Resources/big.bin", big, 0644);
  put(from / "Contents/Resources/secret", "s", 0600);
  put(from / "Contents/Frameworks/F.framework/Versions/A/F", "lib", 0555);
  fs::create_directory_symlink("A", from / "Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("Versions/Current/F", from / "Contents/Frameworks/F.framework/F");
  fs::create_symlink("/nowhere/at/all", from / "Contents/Resources/dangling");
  fs::create_directories(from / "Contents/Empty");
  ASSERT_EQ(::setxattr((from / "Contents/Resources/big.bin").c_str(), "user.quarantine", "q1", 2, 0), 0);
  ASSERT_EQ(::setxattr((from / "Contents").c_str(), "user.folder", "f", 1, 0), 0);
  ::chmod((from / "Contents/Frameworks/F.framework/Versions/A").c_str(), 0555);

  const fs::path to = dir / "to.app";
  int observed = 0;
  ASSERT_TRUE(copyBundle(from, to, [&](const fs::path&) { ++observed; }).ok());

  EXPECT_EQ(observed, 15);  // every entry below the root
  EXPECT_EQ(*readWholeFile((to / "Contents/Resources/big.bin").string()), big);
  EXPECT_EQ(modeOf(to / "Contents/MacOS/Plovane"), 0755u);
  EXPECT_EQ(modeOf(to / "Contents/Resources/secret"), 0600u);
  EXPECT_EQ(modeOf(to / "Contents/Frameworks/F.framework/Versions/A"), 0555u);
  EXPECT_EQ(modeOf(to / "Contents/Frameworks/F.framework/Versions/A/F"), 0555u);
  EXPECT_EQ(modeOf(to), modeOf(from));
  EXPECT_TRUE(fs::is_symlink(to / "Contents/Frameworks/F.framework/Versions/Current"));
  EXPECT_EQ(fs::read_symlink(to / "Contents/Frameworks/F.framework/F"), "Versions/Current/F");
  EXPECT_EQ(fs::read_symlink(to / "Contents/Resources/dangling"), "/nowhere/at/all");
  EXPECT_TRUE(fs::is_directory(to / "Contents/Empty"));
  EXPECT_EQ(attribute(to / "Contents/Resources/big.bin", "user.quarantine"), "q1");
  EXPECT_EQ(attribute(to / "Contents", "user.folder"), "f");
}

TEST(CopyBundle, FailsWithThePlatformErrorAndLeavesThePartForTheCaller) {
  testing::TempDir dir("updater-copy");
  const fs::path from = dir / "from.app";
  put(from / "Contents/Info.plist", "x", 0644);
  ASSERT_EQ(::mkfifo((from / "Contents/pipe").c_str(), 0644), 0);

  Status special = copyBundle(from, dir / "to.app");
  ASSERT_FALSE(special.ok());
  EXPECT_NE(special.error().message.find("Contents/pipe"), std::string::npos);

  Status exists = copyBundle(from, dir / "to.app");  // the partial copy is still there
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().code, std::make_error_code(std::errc::file_exists));

  Status missing = copyBundle(dir / "none.app", dir / "other.app");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errorText(missing.error()).rfind("Error Domain=NSPOSIXErrorDomain Code=2 ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "other.app"));
}

}  // namespace
}  // namespace plovane::updater
