#include "plovane/common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace plovane;

namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plovane-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(FileIoTest, AtomicWriteReplacesFileWithExactModeAndLeavesNoTemporary) {
  const fs::path target = dir_ / "result.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  const mode_t previous = ::umask(0);  // a permissive umask must not widen the result
  ASSERT_TRUE(writeFileAtomically(target.string(), "{\"a\":1}", 0600));
  ::umask(previous);

  EXPECT_EQ(*readWholeFile(target.string()), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, AtomicWriteIntoMissingDirectoryFailsWithSystemError) {
  Status status = writeFileAtomically((dir_ / "missing" / "x").string(), "data", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(FileIoTest, ReadWholeFileReportsMissingFileAndDirectory) {
  EXPECT_EQ(readWholeFile((dir_ / "absent").string()).error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(readWholeFile(dir_.string()));
}

TEST_F(FileIoTest, ReadWholeFileKeepsBinaryContent) {
  std::string data("a\0b\xff", 4);
  ASSERT_TRUE(writeFileAtomically((dir_ / "bin").string(), data, 0644));
  EXPECT_EQ(*readWholeFile((dir_ / "bin").string()), data);
}

TEST_F(FileIoTest, ReadWholeFileWithLimitStopsPastIt) {
  const std::string path = (dir_ / "big").string();
  ASSERT_TRUE(writeFileAtomically(path, std::string(10'000, 'x'), 0644));
  EXPECT_EQ(readWholeFile(path, 10'000)->size(), 10'000u);
  EXPECT_EQ(readWholeFile(path, 9'999).error().code, std::errc::file_too_large);
}

}  // namespace
