/*
 * Exercises whole-file reads, atomic replacement, removal of stale temporaries and entry typing on
 * real files. Each fixture test starts in an empty folder of its own, builds the entries it needs,
 * and compares contents, modes, error codes or the names left behind. Failures that need other
 * limits or user rights are provoked in a forked child, which hands its errno back as an exit
 * status, so the test process keeps its own limits and rights.
 */
#include "plovane/common/file_io.h"
#include "plovane/common/entry_type.h"

#include "hostile_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace plovane;

namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and is
    // copied into dir_ only afterwards.
    char pattern[] = "/tmp/plovane-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
// directly with a mode such as 0600.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// What a walk sees of each entry: a link is a link, whatever it points at, and is never looked
// through; a FIFO is neither file nor folder.
TEST_F(FileIoTest, EntryTypesAreThoseOfTheEntriesThemselves) {
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory_symlink("folder", dir_ / "link-to-folder");
  fs::create_symlink("file", dir_ / "link-to-file");
  fs::create_symlink("missing", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::map<std::string, fs::file_type> expected{
      {"folder", fs::file_type::directory},       {"file", fs::file_type::regular},
      {"link-to-folder", fs::file_type::symlink}, {"link-to-file", fs::file_type::symlink},
      {"dangling", fs::file_type::symlink},       {"fifo", fs::file_type::unknown}};
  std::map<std::string, fs::file_type> seen;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    std::error_code ec;
    seen[entry.path().filename().string()] = entryType(entry, ec);
    EXPECT_FALSE(ec) << entry.path();
  }
  EXPECT_EQ(seen, expected);
}

// The old target is 0644 and the new one must be 0600: the mode comes from the argument, not from
// the file being replaced.
TEST_F(FileIoTest, AtomicWriteReplacesFileWithExactModeAndLeavesNoTemporary) {
  const fs::path target = dir_ / "result.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  const mode_t previous = ::umask(0);  // a permissive umask must not widen the result
  ASSERT_TRUE(writeFileAtomically(target.string(), "{\"a\":1}", 0600));
  ::umask(previous);

  EXPECT_EQ(*readWholeFile(target.string()), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  // Only the target remains, so the temporary was renamed and not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileIoTest, AtomicWriteIntoMissingDirectoryFailsWithSystemError) {
  // The containing folder is opened first, so this fails before a temporary file could be created.
  Status status = writeFileAtomically((dir_ / "missing" / "x").string(), "data", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(FileIoTest, ReadWholeFileReportsMissingFileAndDirectory) {
  EXPECT_EQ(readWholeFile((dir_ / "absent").string()).error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(readWholeFile(dir_.string()));
}

TEST_F(FileIoTest, ReadWholeFileKeepsBinaryContent) {
  // The explicit length of 4 keeps the NUL in the middle; built from the literal alone, the string
  // would end after "a".
  std::string data("a\0b\xff", 4);
  ASSERT_TRUE(writeFileAtomically((dir_ / "bin").string(), data, 0644));
  EXPECT_EQ(*readWholeFile((dir_ / "bin").string()), data);
}

TEST_F(FileIoTest, ReadWholeFileWithLimitStopsPastIt) {
  const std::string path = (dir_ / "big").string();
  ASSERT_TRUE(writeFileAtomically(path, std::string(10'000, 'x'), 0644));
  // The limit is inclusive: 10,000 bytes pass a limit of 10,000, while a limit of 9,999 refuses
  // the file from its size alone.
  EXPECT_EQ(readWholeFile(path, 10'000)->size(), 10'000u);
  EXPECT_EQ(readWholeFile(path, 9'999).error().code, std::errc::file_too_large);
}

// Whatever sits at the path, the read ends at once with an error and allocates nothing big.
TEST_F(FileIoTest, ReadWholeFileRefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  // Keyed by the names that hostileFiles() gives its entries; a name without an entry here makes
  // at() throw.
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
    // Every hostile entry is made at the same path, so the folder is emptied before the next one.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

TEST_F(FileIoTest, ReadWholeFileWithoutFollowingRefusesALinkButReadsAFile) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "data";
  fs::create_symlink(target, dir_ / "link");
  // Without following, the open itself fails with ELOOP, even though the link's target is a
  // readable regular file.
  EXPECT_EQ(readWholeFile((dir_ / "link").string(), 100, FollowLinks::no).error().code,
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*readWholeFile((dir_ / "link").string(), 100, FollowLinks::yes), "data");
  EXPECT_EQ(*readWholeFile(target.string(), 100, FollowLinks::no), "data");
}

TEST_F(FileIoTest, AtomicWriteFitsBesideATargetWhoseNameIsAtTheLimit) {
  // 255 bytes is the usual limit for one name. The temporary name is always 37 (9 for the prefix,
  // 24 hex digits, 4 for the suffix), so it fits where the target's name plus a suffix would not.
  const fs::path target = dir_ / std::string(255, 'r');
  ASSERT_TRUE(writeFileAtomically(target.string(), "{}", 0600));
  EXPECT_EQ(*readWholeFile(target.string()), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// Runs `work` in a child process with the rights and limits it sets itself, and returns the
// errno of the write it makes (0 for success).
int inChild(const std::function<Status()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    Status status = work();
    ::_exit(status ? 0 : (status.error().code.value() & 0xff));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each failure is the system's error, the target is as it was, and no temporary file is left.
TEST_F(FileIoTest, AtomicWriteFailuresLeaveNoTemporary) {
  struct Case {
    const char* name;
    int expected;
    std::function<Status(const fs::path& folder)> write;
  };
  const Case cases[] = {
      {"target is a folder", EISDIR,
       [](const fs::path& folder) {
         // The temporary is written in full and only the rename onto a folder fails, which
         // exercises the clean-up at the last step.
         fs::create_directory(folder / "target");
         return writeFileAtomically((folder / "target").string(), "data", 0600);
       }},
      {"past the file size limit", EFBIG,
       [](const fs::path& folder) {
         ::signal(SIGXFSZ, SIG_IGN);
         // The first 4096 of the 8192 bytes fit and the write after them fails with EFBIG. SIGXFSZ
         // has to be ignored, since by default it would end the child before the error was
         // returned.
         rlimit small{4096, 4096};
         ::setrlimit(RLIMIT_FSIZE, &small);
         return writeFileAtomically((folder / "target").string(), std::string(8192, 'x'), 0600);
       }},
      {"read-only folder", EACCES,
       [](const fs::path& folder) {
         ::chmod(folder.c_str(), 0555);
         // Permission bits bind only a user without the administrator's rights.
         if (::setgid(65534) != 0 || ::setuid(65534) != 0) return Status(Error::system(EPERM));
         return writeFileAtomically((folder / "target").string(), "data", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    EXPECT_EQ(inChild([&] { return c.write(folder); }), c.expected);
    ::chmod(folder.c_str(), 0755);
    // Looks for the temporary prefix instead of an empty folder, because the first case leaves its
    // own target folder there.
    for (const std::string& name : namesIn(folder)) EXPECT_EQ(name.find(".plovane-"), std::string::npos);
  }
}

TEST_F(FileIoTest, RemovesOnlyTheTemporariesOfWritersThatHaveEnded) {
  // The child is reaped before its id is used: a zombie still answers kill(pid, 0) and would count
  // as a running writer.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  auto temporaryOf = [](pid_t writer) {
    char name[64];
    std::snprintf(name, sizeof name, ".plovane-%08x0123456789abcdef.tmp", static_cast<unsigned>(writer));
    return std::string(name);
  };
  const std::string stale = temporaryOf(ended);
  const std::string live = temporaryOf(::getpid());
  // The third name has the right prefix and suffix but 16 hex digits instead of 24, so it is not
  // taken for a temporary.
  for (const std::string& name : {stale, live, std::string(".plovane-0123456789abcdef.tmp"),
                                  std::string("result.json")})
    std::ofstream(dir_ / name) << "x";
  // Position 9 is the first digit of the process id. The changed digit gives an id that no running
  // writer holds, so the name looks stale and only the entry's type spares it; the link below uses
  // the next digit for the same purpose.
  fs::create_directory(dir_ / temporaryOf(ended).replace(9, 1, "f"));  // a folder: never touched
  const std::string staleLink = temporaryOf(ended).replace(10, 1, "f");
  fs::create_symlink(dir_ / "result.json", dir_ / staleLink);

  removeStaleTemporaries(dir_.string());
  // Everything but the regular file of the ended writer is still there.
  std::vector<std::string> expected = {".plovane-0123456789abcdef.tmp", live, staleLink,
                                       temporaryOf(ended).replace(9, 1, "f"), "result.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir_), expected);
}

}  // namespace
