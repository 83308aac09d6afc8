// Frames on the browser side, the reply record's exact bytes and the caller identifier.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/host/extension_id.h"
#include "plovane/host/frame.h"
#include "test_support.h"

using namespace plovane::host;
using plovane::host::testing::frame;

namespace {

// Feeds `input` through a pipe (from a thread, so large inputs do not block) and reads frames
// until the reader reports an error.
struct Outcome {
  // In reading order; the last entry is "end" or "error", because the loop stops at the first
  // failure.
  std::vector<std::string> events;  // "payload:<size>", "too-large", "end", "error"
};

// `input` is captured by reference, which holds because the writer is joined before returning. The
// read end stays open until then, so whatever follows the frame that stops the reader must fit in
// the pipe's buffer, or the writer and the join would block.
Outcome readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  plovane::UniqueFd readEnd(fds[0]);
  // The thread owns the write end and must close it: the reader sees the end of input only once no
  // write end is open.
  std::thread writer([fd = fds[1], &input] {
    (void)plovane::writeAll(fd, input);
    ::close(fd);
  });
  Outcome outcome;
  for (;;) {
    nativeMessage message = readNativeMessage(readEnd.get());
    if (message.Failure) {
      outcome.events.push_back(isEndOfInput(*message.Failure) ? "end" : "error");
      break;
    }
    // Too large implies an empty payload: the size is reported but no bytes are handed over.
    EXPECT_TRUE(!message.TooLarge || message.Payload.empty());
    outcome.events.push_back(message.TooLarge ? "too-large" : "payload:" + std::to_string(message.Payload.size()));
  }
  writer.join();
  return outcome;
}

}  // namespace

// Where `frame` gets a second argument, the header carries that length instead of the payload's
// own size, which is how the cut-short inputs are built.
TEST(FrameTest, ReadsFramesAndReportsHowInputEnds) {
  using V = std::vector<std::string>;
  const std::string oneMiB(kMaxIncomingFrame, 'x');
  struct Case {
    const char* name;
    std::string input;
    V events;
  };
  // Input that stops right after a complete length counts as "end", while 2 of 4 length bytes or 3
  // of 10 payload bytes count as "error". A frame that is too large does not stop the reading: its
  // bytes are skipped and the next frame is read. A zero length does stop it, so the `{}` behind
  // it is not reported. The non-ASCII payload has 2 quotes, a 2-byte and a 3-byte character, 7
  // bytes in all.
  const Case cases[] = {
      {"empty input", "", {"end"}},
      {"two frames in one write", frame("{}") + frame("[1,2]"), {"payload:2", "payload:5", "end"}},
      {"exactly the limit", frame(oneMiB), {"payload:1048576", "end"}},
      {"one byte over, then a normal frame", frame(oneMiB + "y") + frame("{}"), {"too-large", "payload:2", "end"}},
      {"too large and cut short", frame("abc", 5'000'000), {"too-large", "end"}},
      {"top bit set is too large", frame("", 0x80000001u) + "tail", {"too-large", "end"}},
      {"zero length", frame("") + frame("{}"), {"error"}},
      {"two of four length bytes", std::string("\x05\x00", 2), {"error"}},
      {"length then nothing", frame("", 10), {"end"}},
      {"payload cut short", frame("abc", 10), {"error"}},
      {"non-ASCII counted in bytes", frame("\"\xc3\xa9\xe2\x82\xac\""), {"payload:7", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input).events, c.events) << c.name;
}

TEST(FrameTest, FixedRepliesHaveTheirExactBytes) {
  struct Case {
    replyRecord reply;
    std::string payload;
  };
  const Case cases[] = {
      {invalidJsonReply(), R"({"body":"{\"ok\":false,\"error\":\"invalid-json\"}","status":400})"},
      {unavailableReply(), R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})"},
      {tooLargeReply(), R"({"body":"{\"ok\":false,\"error\":\"too-large\"}","status":413})"},
      {readErrorReply(), R"({"body":"{\"ok\":false,\"error\":\"read-error\"}","status":400})"},
      {{-7, "<&>\n/"}, R"({"body":"\u003c\u0026\u003e\n/","status":-7})"},
      {{0, ""}, R"({"body":"","status":0})"},
  };
  // The lengths differ only by the error's name: `invalid-json` has 12 characters and gives 65
  // bytes, `too-large` has 9 and gives 62.
  const std::size_t fixedLengths[] = {65, 64, 62, 63};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (i < 4) {
      EXPECT_EQ(c.payload.size(), fixedLengths[i]);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    plovane::UniqueFd readEnd(fds[0]);
    {
      // Writing and reading happen in turn on one thread, which works because these replies are
      // far smaller than a pipe's buffer.
      plovane::UniqueFd writeEnd(fds[1]);
      ASSERT_TRUE(writeNativeMessage(writeEnd.get(), c.reply));
    }
    // The buffer is larger than any expected frame, so surplus bytes would be read too and fail
    // the comparison.
    std::string written(1024, '\0');
    written.resize(static_cast<std::size_t>(::read(readEnd.get(), written.data(), written.size())));
    EXPECT_EQ(written, frame(c.payload));
  }
  // Each fixed reply can be had in two ways, by its enumerator or by serializing its record, and
  // both must give the same bytes.
  const std::pair<FixedReply, replyRecord> fixed[] = {{FixedReply::invalidJson, invalidJsonReply()},
                                                      {FixedReply::unavailable, unavailableReply()},
                                                      {FixedReply::tooLarge, tooLargeReply()},
                                                      {FixedReply::readError, readErrorReply()}};
  for (const auto& [which, record] : fixed) EXPECT_EQ(fixedReplyPayload(which), serializeReply(record));
  EXPECT_EQ(frame("")[0], '\0');
  // 65 is 0x41, and the lowest byte comes first.
  EXPECT_EQ(encodeFrameLength(65), std::string("\x41\x00\x00\x00", 4));
}

// With SIGPIPE ignored, as the host's main has it (HostEndToEnd.ClosedOutputEndsTheHost...
// proves that it does), a write to a closed pipe is reported, by both writers.
TEST(FrameTest, WriteToClosedPipeIsReported) {
  // The disposition belongs to the whole process, so the earlier one is kept and put back at the
  // end. Under the default one the first write would kill the test program.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  plovane::UniqueFd writeEnd(fds[1]);
  EXPECT_FALSE(writeNativeMessage(writeEnd.get(), unavailableReply()));
  EXPECT_FALSE(writeFixedReply(writeEnd.get(), FixedReply::unavailable));
  ::signal(SIGPIPE, previous);
}

// An origin counts only if the whole argument is the scheme, 32 letters from `a` to `p` and at
// most one slash. An argument that does not match is passed over and the search goes on, so a
// malformed origin does not hide a good one after it.
TEST(ExtensionIdTest, TakesFirstMatchingOrigin) {
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {{"chrome-extension://" + id + "/"}, id},
      {{"chrome-extension://" + id}, id},
      {{"--parent-window=0", "chrome-extension://" + id + "/"}, id},
      {{"chrome-extension://" + id + "/", "chrome-extension://" + other + "/"}, id},
      {{"chrome-extension://" + id + "//"}, ""},
      {{"chrome-extension://" + id.substr(1)}, ""},
      {{"chrome-extension://" + id + "a"}, ""},
      {{"chrome-extension://q" + id.substr(1)}, ""},
      {{"chrome-extension://" + std::string(32, 'A')}, ""},
      {{"x chrome-extension://" + id}, ""},
      {{"chrome-extension://" + id + "/x"}, ""},
      {{"chrome-extension://" + id + "//", "chrome-extension://" + other}, other},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The views point into `c.arguments`, which outlives the call.
    std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(callerExtensionID(views), c.expected) << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

// A reply the browser would refuse (it drops the whole port on a frame over 1 MiB) becomes the
// unavailable reply; one that fits is written as it is.
TEST(FrameTest, ReplyOverTheBrowsersLimitBecomesUnavailable) {
  const std::string unavailable = R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})";
  // This comes to 24 bytes. As `x` is not escaped, a body of the limit less 24 gives a payload of
  // exactly the limit.
  constexpr std::size_t kFrameOverhead = std::string_view(R"({"body":"","status":200})").size();
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {"plain text at the limit", std::string(kMaxOutgoingFrame - kFrameOverhead, 'x'), true},
      {"plain text one byte over", std::string(kMaxOutgoingFrame - kFrameOverhead + 1, 'x'), false},
      {"1 MiB answer that escapes sixfold", std::string(kMaxIncomingFrame, '<'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    plovane::UniqueFd readEnd(fds[0]);
    std::string written;
    // A reply of this size does not fit in a pipe's buffer, so it has to be drained while it is
    // being written.
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    });
    {
      // Leaving this block closes the write end, which ends the reader's loop; the join below
      // would otherwise wait forever.
      plovane::UniqueFd writeEnd(fds[1]);
      // The result is true for a replaced reply as well, so it tells that a reply was written, not
      // that the body was kept.
      EXPECT_TRUE(writeNativeMessage(writeEnd.get(), {200, c.body}));
    }
    reader.join();
    if (c.kept) {
      // The 4 length bytes come on top of the limit, which counts the payload alone.
      EXPECT_EQ(written.size(), 4 + kMaxOutgoingFrame);
      EXPECT_EQ(written.substr(0, 4), encodeFrameLength(kMaxOutgoingFrame));
    } else {
      EXPECT_EQ(written, frame(unavailable));
    }
  }
}
