// handleOne: decoding, the envelope it sends, the launch decision, retries and the reply.

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "fake_clock.h"
#include "plovane/host/request.h"

using namespace plovane::host;
using plovane::Error;
using plovane::ErrorKind;
using plovane::testing::FakeClock;
using plovane::Result;
using plovane::Status;

TEST(NativeRequestTest, DecodesMessage) {
  auto request = decodeNativeRequest(
      R"({"ID":"1","route":"/capture","Method":"GET","body": {"u" : 1},"launchapp":true,)"
      R"("chunkID":"c","part":0,"totalParts":null,"chunkData":"d","unknown":[1]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID, "1");
  EXPECT_EQ(request->Route, "/capture");
  EXPECT_EQ(request->Method, "GET");
  EXPECT_EQ(request->Body, R"({"u" : 1})");
  EXPECT_TRUE(request->LaunchApp);
  EXPECT_EQ(request->ChunkID, "c");
  EXPECT_EQ(request->Part, 0);
  EXPECT_FALSE(request->TotalParts);
  EXPECT_EQ(request->ChunkData, "d");

  auto null = decodeNativeRequest("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Body);
  EXPECT_EQ(buildEnvelope(*null, "T", "").Method, "POST");

  for (const char* bad : {R"({"launchApp":"true"})", R"({"part":1.5})", R"({"route":5})", "[]", "{"})
    EXPECT_FALSE(decodeNativeRequest(bad)) << bad;
}

namespace {

// A scripted desktop side that records every call: which attempts reach the desktop, what it
// answers, what was launched.
class FakeLink final : public DesktopLink {
 public:
  int attemptsUntilReachable = -1;  // -1: never reachable
  bool launchSucceeds = true;
  // Time that each attempt and the launch take, on `clock` when one is given.
  FakeClock* clock = nullptr;
  FakeClock::Duration attemptTakes{}, launchTakes{};
  std::vector<FakeClock::TimePoint> attemptStarts;
  Result<ipcResponse> answer = ipcResponse{200, 0, false, R"({"ok":true,"x":1})"};

  int attempts = 0;
  int launches = 0;
  std::vector<ipcEnvelope> sent;
  std::vector<std::int64_t> portsUsed;

  Result<ipcDescriptor> readDescriptor() override {
    // A new port every attempt, like a desktop that restarts: the handler must use each.
    return ipcDescriptor{1, 1000 + attempts, 0, 0, "tok"};
  }
  Result<ipcResponse> forward(const ipcDescriptor& d, const ipcEnvelope& e) override {
    if (clock) {
      attemptStarts.push_back(clock->now());
      clock->advance(attemptTakes);
    }
    ++attempts;
    portsUsed.push_back(d.Port);
    sent.push_back(e);
    if (attemptsUntilReachable < 0 || attempts < attemptsUntilReachable) return Error::fixed("refused", ErrorKind::refused);
    return answer;
  }
  Status launch() override {
    if (clock) clock->advance(launchTakes);
    ++launches;
    return launchSucceeds ? Status::success() : Status(Error::fixed("desktop executable not found"));
  }
};

// One message through the handler with the product's retry policy, on a fake clock.
replyRecord handle(std::string_view message, FakeLink& link, std::string_view extensionID = "") {
  FakeClock clock;
  return handleOne(message, extensionID, link, clock);
}

}  // namespace

TEST(HandleOneTest, LaunchesOnlyWhenAllowed) {
  struct Case {
    const char* message;
    int launches;
  };
  const Case cases[] = {
      {R"({"route":"/capture"})", 1},
      {R"({"route":"/ping","launchApp":true})", 1},
      {R"({"route":"/Capture"})", 0},
      {R"({"route":"/capture/"})", 0},
      {R"({"route":"/capture","launchApp":false})", 1},
      {R"({"route":"/ping","launchApp":null})", 0},
      {R"({"route":"/ping"})", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    FakeLink world;
    const replyRecord reply = handle(c.message, world);
    EXPECT_EQ(world.launches, c.launches) << c.message;
    EXPECT_EQ(reply.Status, 503) << c.message;
    EXPECT_EQ(reply.Body, unavailableReply().Body);
    if (c.launches == 0) {
      EXPECT_EQ(world.attempts, 1) << c.message;  // 503 at once
    }
  }
}

TEST(HandleOneTest, RetriesAfterLaunchUntilAnAttemptSucceeds) {
  FakeLink world;
  world.attemptsUntilReachable = 4;
  FakeClock clock;
  const replyRecord reply = handleOne(R"({"route":"/capture"})", "", world, clock);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"ok":true,"x":1})");
  EXPECT_EQ(world.launches, 1);
  EXPECT_EQ(world.attempts, 4);
  // A pause of 350 ms before each attempt after the first.
  EXPECT_EQ(clock.sleeps, std::vector<FakeClock::Duration>(3, kRetryPause));
  // Each attempt read the descriptor afresh and used the port it named then.
  EXPECT_EQ(world.portsUsed, (std::vector<std::int64_t>{1000, 1001, 1002, 1003}));
}

TEST(HandleOneTest, GivesUpWhenTheWindowHasPassedOrLaunchFails) {
  // Never reachable: attempts every 350 ms until 15 s have passed since the launch.
  FakeLink world;
  FakeClock clock;
  EXPECT_EQ(handleOne(R"({"route":"/capture"})", "", world, clock).Status, 503);
  const auto waited = std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), FakeClock::Duration{});
  EXPECT_GE(waited, kRetryWindow);
  EXPECT_LT(waited, kRetryWindow + kRetryPause);
  EXPECT_EQ(world.attempts, 1 + static_cast<int>(clock.sleeps.size()));

  FakeLink noLaunch;
  noLaunch.launchSucceeds = false;
  EXPECT_EQ(handle(R"({"route":"/capture"})", noLaunch).Status, 503);
  EXPECT_EQ(noLaunch.attempts, 1);  // no retry without a started process
}

TEST(HandleOneTest, SendsTheEnvelopeAndPassesTheAnswerThrough) {
  FakeLink world;
  world.attemptsUntilReachable = 1;
  handle(R"({"id":"7","route":"/r","method":"","body":{"a" : "<b>"},"part":2,"chunkData":"z"})", world,
         "abcdefghijklmnopabcdefghijklmnop");
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(serializeEnvelope(world.sent[0]),
            R"({"id":"7","token":"tok","extensionId":"abcdefghijklmnopabcdefghijklmnop","route":"/r",)"
            R"("method":"POST","body":{"a":"\u003cb\u003e"},"part":2,"chunkData":"z"})");

  struct Case {
    ipcResponse response;
    replyRecord reply;
  };
  const Case cases[] = {
      {{202, 0, false, ""}, {202, R"({"ok":true})"}},
      {{200, 0, false, "null"}, {200, "null"}},
      {{200, 0, false, R"("x")"}, {200, R"("x")"}},
      {{401, 0, false, R"({"ok":false,"error":"unauthorized"})"}, {401, R"({"ok":false,"error":"unauthorized"})"}},
      {{0, 0, false, "{ \"spaced\" : 1 }"}, {0, "{ \"spaced\" : 1 }"}},
  };
  for (const auto& c : cases) {
    FakeLink answered;
    answered.attemptsUntilReachable = 1;
    answered.answer = c.response;
    const replyRecord reply = handle(R"({"route":"/capture"})", answered);
    EXPECT_EQ(reply.Status, c.reply.Status);
    EXPECT_EQ(reply.Body, c.reply.Body);
    EXPECT_EQ(answered.launches, 0);  // a desktop error status is an answer, not a failure
  }
}

TEST(HandleOneTest, InvalidMessageNeverReachesTheDesktop) {
  FakeLink world;
  world.attemptsUntilReachable = 1;
  for (const char* bad : {"not json", R"({"launchApp":"yes","route":"/capture"})", "[1]", R"({"part":1e0})"}) {
    const replyRecord reply = handle(bad, world);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, invalidJsonReply().Body);
  }
  EXPECT_EQ(world.attempts, 0);
  EXPECT_EQ(world.launches, 0);
}

// Attempts and the launch take time of their own: the window is counted from the end of the
// launch, the deadline is tested before each pause, so the last attempt starts before the
// deadline plus one pause and the answer comes at the latest after the first attempt, the
// launch, the window, one pause and one more attempt.
TEST(HandleOneTest, RetryWindowHoldsWhenAttemptsTakeTime) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds attempt, launch;
    int attempts;  // worked out by hand from the rule above
  };
  const Case cases[] = {
      {milliseconds(0), milliseconds(0), 44},        // retries at 0.35 s steps up to 15.05 s
      {milliseconds(1500), milliseconds(0), 10},     // a connect time-out each
      {milliseconds(4000), milliseconds(0), 5},      // a silent desktop each
      {milliseconds(4000), milliseconds(2000), 5},   // and a slow launch
      {milliseconds(5500), milliseconds(0), 4},      // the longest an attempt can take
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempt.count()) + " ms an attempt, " + std::to_string(c.launch.count()) +
                 " ms the launch");
    FakeClock clock;
    FakeLink world;
    world.clock = &clock;
    world.attemptTakes = c.attempt;
    world.launchTakes = c.launch;
    const auto start = clock.now();
    EXPECT_EQ(handleOne(R"({"route":"/capture"})", "", world, clock).Status, 503);
    EXPECT_EQ(world.attempts, c.attempts);
    const auto launched = start + c.attempt + c.launch;
    EXPECT_LT(world.attemptStarts.back(), launched + kRetryWindow + kRetryPause);
    EXPECT_LE(clock.now() - start, c.attempt + c.launch + kRetryWindow + kRetryPause + c.attempt);
  }
}
