// The file-system service: the lock says "refused" (not a message) when another holder has it,
// an exchange swaps whole entries in one step, and attributes copy name by name.
#include "plovane/platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plovane/common/file_io.h"
#include "temp_dir.h"

namespace plovane::platform {
namespace {

namespace fs = std::filesystem;

// Taking the lock creates the file when it is absent, and the returned descriptor holds the lock,
// so its lifetime decides how long others are refused.
TEST(FileSystem, LockIsRefusedWhileHeldAndFreeOnceReleased) {
  testing::TempDir dir("file-system");
  const fs::path lock = dir / "app.lock";
  {
    Result<UniqueFd> first = lockFileExclusively(lock);
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    // Nothing made the file before the call, so these are the permissions it was created with:
    // owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The second attempt comes from the same process, so the lock must belong to the open
    // descriptor; one owned by the process would be granted again here.
    Result<UniqueFd> second = lockFileExclusively(lock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::refused));
  }  // the first descriptor closes, and the lock goes with it
  EXPECT_TRUE(lockFileExclusively(lock));
}

TEST(FileSystem, LockRefusesWhatIsNotAPlainFileAtTheName) {
  testing::TempDir dir("file-system");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "target", dir / "link");
  // Each entry pairs a name with the errno it must yield. The kind is `platform`, not `refused`,
  // so a caller can tell a wrong entry from a lock held elsewhere.
  const struct {
    const char* name;
    int error;
  } cases[] = {{"fifo", EINVAL}, {"folder", EISDIR}, {"link", ELOOP}};
  for (const auto& c : cases) {
    Result<UniqueFd> locked = lockFileExclusively(dir / c.name);
    ASSERT_FALSE(locked) << c.name;
    EXPECT_TRUE(locked.error().is(ErrorKind::platform)) << c.name;
    EXPECT_EQ(locked.error().code.value(), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "target"));  // the link was never followed
}

TEST(FileSystem, ExchangeSwapsWholeFoldersOrChangesNothing) {
  testing::TempDir dir("file-system");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  ASSERT_TRUE(writeFileAtomically((dir / "a/which").string(), "a", 0644));
  ASSERT_TRUE(writeFileAtomically((dir / "b/which").string(), "b", 0644));

  Exchange swapped = exchangePaths(dir / "a", dir / "b");
  if (swapped == Exchange::unsupported) GTEST_SKIP() << "no atomic exchange on this file system";
  ASSERT_EQ(swapped, Exchange::done);
  EXPECT_EQ(*readWholeFile((dir / "a/which").string()), "b");
  EXPECT_EQ(*readWholeFile((dir / "b/which").string()), "a");

  // After the swap `a` holds "b", and a failed exchange has to leave it that way.
  EXPECT_EQ(exchangePaths(dir / "a", dir / "absent"), Exchange::failed);
  EXPECT_EQ(*readWholeFile((dir / "a/which").string()), "b");
}

TEST(FileSystem, ContentsCopyFromTheCurrentOffsets) {
  testing::TempDir dir("file-system");
  std::string text(300 * 1024, 'x');
  text += "tail";
  ASSERT_TRUE(writeFileAtomically((dir / "from").string(), text, 0644));
  UniqueFd in(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir / "to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in.valid() && out.valid());
  // Skipping 4 of the 307204 bytes leaves 307200 that end in "tail". A copy that rewound its
  // input, or stopped early, would not match.
  ASSERT_EQ(::lseek(in.get(), 4, SEEK_SET), 4);
  ASSERT_TRUE(copyFileContents(in.get(), out.get()));
  EXPECT_EQ(*readWholeFile((dir / "to").string()), text.substr(4));
}

}  // namespace
}  // namespace plovane::platform
