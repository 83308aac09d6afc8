#include "plovane/common/file_io.h"

#include "hostile_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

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

// Whatever sits at the path, the read ends at once with an error and allocates nothing big.
TEST_F(FileIoTest, ReadWholeFileRefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  const std::map<std::string, std::errc> expected = {
      {"fifo", std::errc::invalid_argument},
      {"link to /dev/zero", std::errc::invalid_argument},
      {"sparse 2 GiB file", std::errc::file_too_large},
      {"directory", std::errc::is_a_directory},
      {"socket", std::errc::no_such_device_or_address},
      {"link loop", std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& hostile : plovane::testing::hostileFiles()) {
    SCOPED_TRACE(hostile.name);
    const fs::path path = dir_ / "ipc.json";
    hostile.make(path);
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> text = readWholeFile(path.string(), 65536);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, expected.at(hostile.name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

TEST_F(FileIoTest, ReadWholeFileWithoutFollowingRefusesALinkButReadsAFile) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "data";
  fs::create_symlink(target, dir_ / "link");
  EXPECT_EQ(readWholeFile((dir_ / "link").string(), 100, FollowLinks::no).error().code,
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*readWholeFile((dir_ / "link").string(), 100, FollowLinks::yes), "data");
  EXPECT_EQ(*readWholeFile(target.string(), 100, FollowLinks::no), "data");
}

TEST_F(FileIoTest, AtomicWriteFitsBesideATargetWhoseNameIsAtTheLimit) {
  const fs::path target = dir_ / std::string(255, 'r');
  ASSERT_TRUE(writeFileAtomically(target.string(), "{}", 0600));
  EXPECT_EQ(*readWholeFile(target.string()), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

}  // namespace
