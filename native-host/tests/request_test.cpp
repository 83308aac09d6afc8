// handleOne: decoding, the envelope it sends, the launch decision, retries and the reply.

#include <gtest/gtest.h>

#include <chrono>

#include "plovane/host/request.h"

using namespace plovane::host;
using plovane::Error;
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

// A scripted world: which attempts reach the desktop, what it answers, what was launched.
struct FakeWorld {
  int attemptsUntilReachable = -1;  // -1: never reachable
  bool launchSucceeds = true;
  Result<ipcResponse> answer = ipcResponse{200, 0, false, R"({"ok":true,"x":1})"};

  int attempts = 0;
  int launches = 0;
  std::vector<ipcEnvelope> sent;
  std::vector<std::int64_t> portsUsed;

  RequestHandlerHooks hooks(std::chrono::milliseconds window = std::chrono::milliseconds(200)) {
    RequestHandlerHooks h;
    h.readDescriptor = [this]() -> Result<ipcDescriptor> {
      // A new port every attempt, like a desktop that restarts: the handler must use each.
      return ipcDescriptor{1, 1000 + attempts, 0, 0, "tok"};
    };
    h.forward = [this](const ipcDescriptor& d, const ipcEnvelope& e) -> Result<ipcResponse> {
      ++attempts;
      portsUsed.push_back(d.Port);
      sent.push_back(e);
      if (attemptsUntilReachable < 0 || attempts < attemptsUntilReachable) return Error::fixed("refused");
      return answer;
    };
    h.launch = [this]() -> Status {
      ++launches;
      return launchSucceeds ? Status::success() : Status(Error::fixed("desktop executable not found"));
    };
    h.retryWindow = window;
    h.retryPause = std::chrono::milliseconds(20);
    return h;
  }
};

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
    FakeWorld world;
    const replyRecord reply = handleOne(c.message, "", world.hooks());
    EXPECT_EQ(world.launches, c.launches) << c.message;
    EXPECT_EQ(reply.Status, 503) << c.message;
    EXPECT_EQ(reply.Body, unavailableReply().Body);
    if (c.launches == 0) {
      EXPECT_EQ(world.attempts, 1) << c.message;  // 503 at once
    }
  }
}

TEST(HandleOneTest, RetriesAfterLaunchUntilAnAttemptSucceeds) {
  FakeWorld world;
  world.attemptsUntilReachable = 4;
  const replyRecord reply = handleOne(R"({"route":"/capture"})", "", world.hooks(std::chrono::seconds(10)));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"ok":true,"x":1})");
  EXPECT_EQ(world.launches, 1);
  EXPECT_EQ(world.attempts, 4);
  // Each attempt read the descriptor afresh and used the port it named then.
  EXPECT_EQ(world.portsUsed, (std::vector<std::int64_t>{1000, 1001, 1002, 1003}));
}

TEST(HandleOneTest, GivesUpWhenTheWindowHasPassedOrLaunchFails) {
  FakeWorld world;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handleOne(R"({"route":"/capture"})", "", world.hooks(std::chrono::milliseconds(200))).Status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_GT(world.attempts, 2);

  FakeWorld noLaunch;
  noLaunch.launchSucceeds = false;
  EXPECT_EQ(handleOne(R"({"route":"/capture"})", "", noLaunch.hooks()).Status, 503);
  EXPECT_EQ(noLaunch.attempts, 1);  // no retry without a started process
}

TEST(HandleOneTest, SendsTheEnvelopeAndPassesTheAnswerThrough) {
  FakeWorld world;
  world.attemptsUntilReachable = 1;
  handleOne(R"({"id":"7","route":"/r","method":"","body":{"a" : "<b>"},"part":2,"chunkData":"z"})",
            "abcdefghijklmnopabcdefghijklmnop", world.hooks());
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
    FakeWorld answered;
    answered.attemptsUntilReachable = 1;
    answered.answer = c.response;
    const replyRecord reply = handleOne(R"({"route":"/capture"})", "", answered.hooks());
    EXPECT_EQ(reply.Status, c.reply.Status);
    EXPECT_EQ(reply.Body, c.reply.Body);
    EXPECT_EQ(answered.launches, 0);  // a desktop error status is an answer, not a failure
  }
}

TEST(HandleOneTest, InvalidMessageNeverReachesTheDesktop) {
  FakeWorld world;
  world.attemptsUntilReachable = 1;
  for (const char* bad : {"not json", R"({"launchApp":"yes","route":"/capture"})", "[1]", R"({"part":1e0})"}) {
    const replyRecord reply = handleOne(bad, "", world.hooks());
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, invalidJsonReply().Body);
  }
  EXPECT_EQ(world.attempts, 0);
  EXPECT_EQ(world.launches, 0);
}
