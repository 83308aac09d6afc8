// Finding, reading and accepting ipc.json.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plovane/common/file_io.h"
#include "plovane/host/descriptor.h"
#include "temp_dir.h"
#include "test_support.h"

using namespace plovane::host;
using plovane::host::testing::ScopedEnv;

// A set override wins over `HOME` once its surrounding blanks are trimmed, and one made only of
// blanks counts as unset. `HOME` gets `Library/Application Support/Plovane` appended.
// `resolveUserDataDir` returns the override otherwise as written, so `/tmp/a/../d` stays, and the
// cleaning shows only in the result of `descriptorPath`.
TEST(DescriptorTest, ResolvesDataDirectory) {
  struct Case {
    std::optional<std::string> override, home;
    std::string dataDir;
    std::string descriptor;
  };
  const Case cases[] = {
      {std::nullopt, "/Users/x", "/Users/x/Library/Application Support/Plovane",
       "/Users/x/Library/Application Support/Plovane/ipc.json"},
      {"  /tmp/d \t", "/Users/x", "/tmp/d", "/tmp/d/ipc.json"},
      {"/tmp/d/", std::nullopt, "/tmp/d/", "/tmp/d/ipc.json"},
      {"/tmp/a/../d", std::nullopt, "/tmp/a/../d", "/tmp/d/ipc.json"},
      {"//tmp/./d//", std::nullopt, "//tmp/./d//", "/tmp/d/ipc.json"},
      {"rel/dir", std::nullopt, "rel/dir", "rel/dir/ipc.json"},
      {"../up", std::nullopt, "../up", "../up/ipc.json"},
      {"~/x", std::nullopt, "~/x", "~/x/ipc.json"},  // no tilde expansion
      {"   ", "/home/u", "/home/u/Library/Application Support/Plovane",
       "/home/u/Library/Application Support/Plovane/ipc.json"},
      {"", std::nullopt, "", ""},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv dataDir("PLOVANE_USER_DATA_DIR", c.override);
    ScopedEnv home("HOME", c.home);
    const std::string resolved = resolveUserDataDir();
    EXPECT_EQ(resolved, c.dataDir) << c.override.value_or("(unset)");
    // In the two rows where no directory is found there is no path to compare, so `descriptor` is
    // left empty and unchecked.
    if (!resolved.empty()) {
      EXPECT_EQ(descriptorPath(resolved), c.descriptor);
    }
  }
}

// In `a/../../b` the first `..` cancels `a` and the second has nothing left to cancel, so it stays
// in front: `../b`. Under a root there is nothing above to name, so a surplus `..` is dropped
// instead.
TEST(DescriptorTest, CleansPathsLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"/..", "/"}, {"/a/../..", "/"}, {"a/..", "."}, {"", "."},
      {"../../a", "../../a"}, {"a/../../b", "../b"}, {"/a//b/./c/", "/a/b/c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// Decoding checks syntax and types, and `isValidDescriptor` then checks the values, so a wrong
// port can fail at either stage.
TEST(DescriptorTest, DecodesAndValidates) {
  enum Verdict { valid, invalidRecord, undecodable };
  struct Case {
    const char* text;
    Verdict verdict;
  };
  // 65536 is an integer and decodes, then fails the range check; 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds, and does not decode. 8080.0 and 8e3 are whole in
  // value but refused for how they are written. Keys match whatever their case.
  const Case cases[] = {
      {R"({"version":1,"port":65535,"httpPort":2,"pid":3,"token":"t"})", valid},
      {R"({"port":1,"token":"t"})", valid},  // version, httpPort and pid may be missing
      {R"({"PORT":8080,"Token":"t","extra":[{"x":null}],"version":-5})", valid},
      {R"({"port":0,"token":"t"})", invalidRecord},
      {R"({"port":65536,"token":"t"})", invalidRecord},
      {R"({"port":-1,"token":"t"})", invalidRecord},
      {R"({"port":8080})", invalidRecord},
      {R"({"port":8080,"token":""})", invalidRecord},
      {R"({"port":8080,"token":null})", invalidRecord},
      {"null", invalidRecord},
      {R"({"port":"8080","token":"t"})", undecodable},
      {R"({"port":8080.0,"token":"t"})", undecodable},
      {R"({"port":8e3,"token":"t"})", undecodable},
      {R"({"port":9223372036854775808,"token":"t"})", undecodable},
      {R"({"port":8080,"token":"t","pid":"12"})", undecodable},  // pid is unused, still typed
      {R"({"port":8080,"token":7})", undecodable},
      {R"({"port":8080,"token":"t"} x)", undecodable},
      {R"([{"port":8080,"token":"t"}])", undecodable},
      {"", undecodable},
  };
  for (const auto& c : cases) {
    auto decoded = decodeDescriptor(c.text);
    // The order matters: `*decoded` may be read only once decoding is known to have succeeded.
    const Verdict verdict = !decoded ? undecodable : isValidDescriptor(*decoded) ? valid : invalidRecord;
    EXPECT_EQ(verdict, c.verdict) << c.text;
  }
  auto full = decodeDescriptor(R"({"version":1,"port":4242,"httpPort":4343,"pid":77,"token":"s\u00e9cret"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Version, 1);
  EXPECT_EQ(full->Port, 4242);
  EXPECT_EQ(full->HTTPPort, 4343);
  EXPECT_EQ(full->PID, 77);
  // The literal is split because `c` is a hex digit: unsplit, the escape would run on as `\xa9c`.
  EXPECT_EQ(full->Token, "s\xc3\xa9" "cret");
}

// The steps share one path, and each replaces what the step before left there.
TEST(DescriptorTest, ReadsFreshFileEachTimeAndReportsWhyNot) {
  plovane::testing::TempDir dir("plovane-host-descriptor");
  ScopedEnv dataDir("PLOVANE_USER_DATA_DIR", dir.path().string());
  const std::string path = (dir / "ipc.json").string();

  auto missing = readDescriptor();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  ASSERT_TRUE(plovane::writeFileAtomically(path, R"({"port":1000,"token":"a"})", 0600));
  ASSERT_TRUE(readDescriptor());
  EXPECT_EQ(readDescriptor()->Port, 1000);
  ASSERT_TRUE(plovane::writeFileAtomically(path, R"({"port":2000,"token":"b"})", 0600));
  EXPECT_EQ(readDescriptor()->Port, 2000);  // nothing cached

  ASSERT_TRUE(plovane::writeFileAtomically(path, R"({"port":0,"token":"b"})", 0600));
  // This text decodes, so the error carries the message for an invalid record and not one about
  // parsing.
  EXPECT_EQ(readDescriptor().error().message, kInvalidDescriptorMessage);
  ASSERT_TRUE(plovane::writeFileAtomically(path, "{", 0600));
  EXPECT_FALSE(readDescriptor());

  // The file has to go first, as no directory can be created while a file holds its name.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a directory where the file should be
  EXPECT_FALSE(readDescriptor());

  // Both variables must be unset, since either one alone would still yield a directory.
  ScopedEnv noDataDir("PLOVANE_USER_DATA_DIR", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(readDescriptor().error().message, kNoDataDirectoryMessage);
}
