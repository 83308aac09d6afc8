/*
 * Exercises copyBundle and removeBundle on real folders inside a temporary directory. put and nest
 * build the trees, and copyAt opens both parent folders and takes the source's identity right
 * before the copy, so the identity check passes unless a test calls copyBundle itself with another
 * identity. The extended attribute calls have the Linux form, and the temporary directory's file
 * system must accept user attributes.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>

#include "bundle_copy.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "temp_dir.h"
#include "update_error.h"

namespace plovane::updater {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& contents, mode_t mode) {
  // A failed ASSERT in a helper returns only from that helper: the test is marked as failed but
  // runs on with an incomplete tree.
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(writeFileAtomically(path.string(), contents, mode).ok());
}

mode_t modeOf(const fs::path& path) {
  // lstat gives the mode of a link itself, not of its target. If the call fails, the zeroed struct
  // makes the result 0.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

UniqueFd openFolder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The copy as the updater makes it: from an entry of one open folder to one of another.
Result<mode_t> copyAt(const fs::path& from, const fs::path& to, const CopyObserver& observer = {}) {
  // Both descriptors must stay open until copyBundle returns, because the entries are named
  // relative to them.
  UniqueFd fromFolder = openFolder(from.parent_path());
  UniqueFd toFolder = openFolder(to.parent_path());
  struct stat info {};
  FileIdentity expected;
  // A missing source leaves the identity at its default, so that copyBundle itself gets to report
  // the failure.
  if (::stat(from.c_str(), &info) == 0) expected = {info.st_dev, info.st_ino};
  return copyBundle({fromFolder.get(), from.filename().string(), from}, expected,
                    {toFolder.get(), to.filename().string(), to}, observer);
}

// A chain of `levels` nested folders below `root`, made relative to each folder so that no
// path grows past the system's limit.
void nest(const fs::path& root, std::size_t levels) {
  fs::create_directories(root);
  UniqueFd at = openFolder(root);
  for (std::size_t i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
    // The next folder is opened through the old descriptor before reset lets go of it, so the
    // depth of the chain does not add up in open files.
    at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());
  }
}

TEST(CopyBundle, KeepsLinksModesAttributesAndContents) {
  testing::TempDir dir("updater-copy");
  const fs::path from = dir / "from.app";
  // The 17 extra bytes make the size, 3145745, no multiple of a usual buffer size, so the last
  // read is a short one. The pattern below repeats every 251 bytes, so a block of a power-of-two
  // size written to the wrong place would show in the comparison.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  put(from / "Contents/MacOS/Plovane", "#!/bin/sh\n", 0755);
  put(from / "Contents/Resources/big.bin", big, 0644);
  put(from / "Contents/Resources/secret", "s", 0600);
  put(from / "Contents/Frameworks/F.framework/Versions/A/F", "lib", 0555);
  fs::create_directory_symlink("A", from / "Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("Versions/Current/F", from / "Contents/Frameworks/F.framework/F");
  // The target does not exist, so a copy that followed links would fail here.
  fs::create_symlink("/nowhere/at/all", from / "Contents/Resources/dangling");
  // A copy has to keep empty folders, although firstUnsealedFolder would report this one: judging
  // the tree is left to verification.
  fs::create_directories(from / "Contents/Empty");
  ASSERT_EQ(::setxattr((from / "Contents/Resources/big.bin").c_str(), "user.quarantine", "q1", 2, 0), 0);
  ASSERT_EQ(::setxattr((from / "Contents").c_str(), "user.folder", "f", 1, 0), 0);
  ::chmod((from / "Contents/Frameworks/F.framework/Versions/A").c_str(), 0555);

  const fs::path to = dir / "to.app";
  int observed = 0;
  Result<mode_t> copied = copyAt(from, to, [&](const fs::path&) { ++observed; });
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, modeOf(from));
  // Owner-only until its caller has verified it and gives it the returned mode.
  EXPECT_EQ(modeOf(to), 0700u);

  // Eight folders (Contents, MacOS, Resources, Frameworks, F.framework, Versions, A, Empty), four
  // files (Plovane, big.bin, secret, A/F) and three links (Current, F.framework/F, dangling) make
  // 15; the root is not observed.
  EXPECT_EQ(observed, 15);  // every entry below the root
  EXPECT_EQ(*readWholeFile((to / "Contents/Resources/big.bin").string()), big);
  EXPECT_EQ(modeOf(to / "Contents/MacOS/Plovane"), 0755u);
  EXPECT_EQ(modeOf(to / "Contents/Resources/secret"), 0600u);
  // F has to be created inside a folder that ends up without write permission. For an ordinary
  // user, a copy that gave A its final mode before filling it would fail.
  EXPECT_EQ(modeOf(to / "Contents/Frameworks/F.framework/Versions/A"), 0555u);
  EXPECT_EQ(modeOf(to / "Contents/Frameworks/F.framework/Versions/A/F"), 0555u);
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
  // A FIFO is neither file, folder nor link. The copy must fail on it and name it in the message.
  ASSERT_EQ(::mkfifo((from / "Contents/pipe").c_str(), 0644), 0);

  Result<mode_t> special = copyAt(from, dir / "to.app");
  ASSERT_FALSE(special.ok());
  EXPECT_NE(special.error().message.find("Contents/pipe"), std::string::npos);

  Result<mode_t> exists = copyAt(from, dir / "to.app");  // the partial copy is still there
  ASSERT_FALSE(exists.ok());
  // This compares two error codes, so the category has to be the generic one as well as the value
  // being EEXIST.
  EXPECT_EQ(exists.error().code, std::make_error_code(std::errc::file_exists));

  Result<mode_t> missing = copyAt(dir / "none.app", dir / "other.app");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. Code 2 is ENOENT, and the trailing space keeps codes
  // such as 20 from matching.
  EXPECT_EQ(errorText(missing.error()).rfind("Error Domain=NSPOSIXErrorDomain Code=2 ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "other.app"));
}

// A folder swapped for another between the check and the copy is refused, not copied.
TEST(CopyBundle, RefusesARootThatIsNoLongerTheCheckedOne) {
  testing::TempDir dir("updater-copy");
  put(dir / "checked.app/Contents/Info.plist", "x", 0644);
  put(dir / "other.app/Contents/Info.plist", "y", 0644);
  struct stat checked {};
  ASSERT_EQ(::stat((dir / "checked.app").c_str(), &checked), 0);
  UniqueFd folder = openFolder(dir.path());
  // The source entry is other.app but the expected identity is that of checked.app. Both trees
  // have the same shape, so only the identity can give the difference away.
  Result<mode_t> copied = copyBundle({folder.get(), "other.app", dir / "other.app"},
                                     {checked.st_dev, checked.st_ino},
                                     {folder.get(), "to.app", dir / "to.app"});
  ASSERT_FALSE(copied.ok());
  // The refusal has to come before the destination is created, unlike the failure halfway through
  // a copy that leaves a part behind.
  EXPECT_FALSE(fs::exists(dir / "to.app"));
}

// Deeper than the limit fails the copy at the limit, and within a small open-file limit: the
// copy holds descriptors per level, never per entry. What was copied can still be deleted.
TEST(CopyBundle, NestingBeyondTheLimitFailsWithinAnOpenFileLimitOf256) {
  testing::TempDir dir("updater-copy");
  // The chain must stay longer than kMaxBundleDepth, or the copy below would succeed and the test
  // fail.
  nest(dir / "from.app", 1100);
  rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit is lowered; with the hard limit left alone, the old value can be set again
  // without privileges.
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  // No ASSERT may stand between here and the restoring call: it would return early and leave the
  // low limit to later tests. The removal runs under the low limit too.
  Result<mode_t> copied = copyAt(dir / "from.app", dir / "to.app");
  UniqueFd folder = openFolder(dir.path());
  removeBundle(folder.get(), "to.app", {});
  ::setrlimit(RLIMIT_NOFILE, &previous);
  ASSERT_FALSE(copied.ok());
  // Running out of descriptors would give a different code, so this also shows that the depth
  // limit was what stopped the copy.
  EXPECT_EQ(copied.error().code, std::errc::filename_too_long);
  EXPECT_FALSE(fs::exists(dir / "to.app"));

  // The boundary case: exactly kMaxBundleDepth folders below the root are still copied, the same
  // depth that firstUnsealedFolder accepts.
  nest(dir / "within.app", kMaxBundleDepth);
  EXPECT_TRUE(copyAt(dir / "within.app", dir / "within-copy.app").ok());
}

TEST(RemoveBundle, DeletesThroughDescriptorsWithoutFollowingOrEnteringWhatIsKept) {
  testing::TempDir dir("updater-remove");
  put(dir / "keep/Plovane.app/Contents/Info.plist", "installed", 0644);
  put(dir / "gone.app/Contents/Resources/file", "x", 0644);
  ::chmod((dir / "gone.app/Contents/Resources").c_str(), 0555);  // read-only folders go too
  // This link leads out of the bundle into keep. Following it during removal would delete the
  // installed Info.plist read at the end.
  fs::create_directory_symlink(dir / "keep", dir / "gone.app/Contents/link");
  fs::create_directory_symlink(dir / "keep", dir / "link.app");
  struct stat kept {};
  ASSERT_EQ(::stat((dir / "keep").c_str(), &kept), 0);
  UniqueFd folder = openFolder(dir.path());

  removeBundle(folder.get(), "gone.app", {});
  removeBundle(folder.get(), "link.app", {});  // the link goes, never what it names
  // Here keep is named directly as the entry to remove, but its own identity is on the list of
  // what to keep, so it must survive whole.
  removeBundle(folder.get(), "keep", {{kept.st_dev, kept.st_ino}});
  // symlink_status looks at the entry itself. A plain exists follows links and would call a
  // leftover link gone if its target had vanished.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "gone.app")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.app")));
  EXPECT_EQ(*readWholeFile((dir / "keep/Plovane.app/Contents/Info.plist").string()), "installed");
}

}  // namespace
}  // namespace plovane::updater
