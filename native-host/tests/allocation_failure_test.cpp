// Running out of memory while a message is handled: one allocation of the real host made to
// fail, swept over every allocation that the handling of its input makes. Each message still
// gets exactly one reply (its own, or 503), nothing reaches standard error, and the host goes on
// with the next frame and ends normally.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_desktop.h"
#include "plovane/common/file_io.h"
#include "plovane/host/frame.h"
#include "plovane/host/reply.h"
#include "temp_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;
using plovane::host::FixedReply;
using plovane::host::fixedReplyPayload;
using plovane::host::testing::FakeDesktop;
using plovane::host::testing::frame;

namespace {

const std::string kHostPath = PLOVANE_BIN_DIR "/plovane-native-host";
const std::string kShimPath = PLOVANE_ALLOCATION_SHIM;

struct HostRun {
  std::vector<std::string> replies;
  int waitStatus = -1;
  std::string standardError;
};

// The host with one allocation failing (0: none), fed `input` and then the end of input.
HostRun runHost(const fs::path& dir, const std::string& input, long failAt) {
  plovane::testing::ChildOptions options;
  options.argv = {kHostPath, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  options.environment = std::vector<std::string>{
      "PLOVANE_USER_DATA_DIR=" + dir.string(), "HOME=/nonexistent", "LD_PRELOAD=" + kShimPath,
      "PLOVANE_FAIL_ALLOCATION=" + std::to_string(failAt),
      "PLOVANE_ALLOCATION_COUNT=" + (dir / "allocations").string()};
  options.error = plovane::testing::Stream::pipe;
  plovane::testing::ChildProcess host(options);
  HostRun run;
  // A host that dies early must fail the test, not end it by SIGPIPE.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  (void)host.write(input);
  ::signal(SIGPIPE, previous);
  host.closeInput();
  while (auto header = host.readExactly(4, std::chrono::seconds(20))) {
    const auto length = plovane::host::decodeFrameLength(reinterpret_cast<const unsigned char*>(header->data()));
    run.replies.push_back(host.readExactly(length, std::chrono::seconds(20)).value_or("<cut short>"));
  }
  run.waitStatus = host.waitExit().value_or(-1);
  run.standardError = host.readError();
  return run;
}

}  // namespace

TEST(HostAllocationFailure, EveryFailedAllocationIsAnsweredAndTheHostGoesOn) {
  if (kShimPath.empty()) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by the shim";
  plovane::testing::TempDir dir("plovane-host-allocation");
  FakeDesktop desktop(frame(R"({"status":200,"pid":7,"body":{"ok":true,"s":"<x>\u2028"}})"));
  desktop.serve();
  ASSERT_TRUE(plovane::writeFileAtomically((dir / "ipc.json").string(),
                                           R"({"version":1,"PORT":)" + std::to_string(desktop.port()) +
                                               R"(,"token":"t<k>","httpPort":null})",
                                           0600));
  // Every kind of message the loop meets: relayed (with every envelope member), refused as
  // invalid, too large, relayed again, and input cut short inside a length.
  const std::string input =
      frame(R"({"id":"1","route":"/capture","method":"PUT","body":{"a":[1, 2.5,{"b":"<x>"}]},)"
            R"("chunkId":"c","part":1,"totalParts":2,"chunkData":"\u00e9z"})") +
      frame(R"({"route":"/ping","launchApp":"yes"})") + frame(std::string(plovane::host::kMaxIncomingFrame + 1, ' ')) +
      frame(R"({"Route":"/ping","METHOD":null})") + std::string("\x05\x00", 2);
  const std::string unavailable(fixedReplyPayload(FixedReply::unavailable));

  const HostRun clean = runHost(dir.path(), input, 0);
  ASSERT_EQ(clean.replies.size(), 5u);
  EXPECT_EQ(clean.replies[0].rfind(R"({"body":"{\"ok\":true,)", 0), 0u) << clean.replies[0];
  EXPECT_EQ(clean.replies[1], fixedReplyPayload(FixedReply::invalidJson));
  EXPECT_EQ(clean.replies[2], fixedReplyPayload(FixedReply::tooLarge));
  EXPECT_EQ(clean.replies[3], clean.replies[0]);
  EXPECT_EQ(clean.replies[4], fixedReplyPayload(FixedReply::readError));
  std::ifstream countFile(dir / "allocations");
  long allocations = 0;
  ASSERT_TRUE(countFile >> allocations) << "the shim counted nothing";
  ASSERT_GT(allocations, 10);

  int answeredUnavailable = 0;
  for (long failAt = 1; failAt <= allocations; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(allocations) + " fails");
    const HostRun run = runHost(dir.path(), input, failAt);
    ASSERT_TRUE(WIFEXITED(run.waitStatus)) << "ended by signal " << WTERMSIG(run.waitStatus);
    EXPECT_EQ(WEXITSTATUS(run.waitStatus), 0);
    EXPECT_EQ(run.standardError, "");
    ASSERT_EQ(run.replies.size(), clean.replies.size());
    for (std::size_t i = 0; i < run.replies.size(); ++i) {
      if (run.replies[i] == unavailable && clean.replies[i] != unavailable) {
        ++answeredUnavailable;
      } else {
        EXPECT_EQ(run.replies[i], clean.replies[i]) << "message " << i;
      }
    }
  }
  // The sweep reached the handling of messages, not only what has no effect on a reply.
  EXPECT_GT(answeredUnavailable, allocations / 2);
}
