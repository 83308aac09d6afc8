// The framed exchange with the desktop application: envelope, response, connection limits.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_desktop.h"
#include "plovane/host/frame.h"
#include "plovane/host/ipc_client.h"
#include "plovane/host/json_record.h"
#include "system_calls.h"
#include "test_support.h"

using namespace plovane::host;
using plovane::host::testing::FakeDesktop;
using plovane::host::testing::frame;

// Checks the client side of the desktop exchange from the inside out: the exact JSON written for
// an envelope, the decoding of a response, then whole exchanges over loopback sockets. The later
// tests start a fake desktop with a canned answer, build a descriptor from its port and pass that
// with a ping envelope to forwardOnce. Failures are told apart by message or by elapsed time, so
// the time limits are chosen far enough apart to show which one fired.
TEST(EnvelopeTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  ipcEnvelope ping;
  ping.Token = "T";
  ping.Route = "/ping";
  ping.Method = "POST";
  EXPECT_EQ(serializeEnvelope(ping), R"({"token":"T","route":"/ping","method":"POST"})");

  ipcEnvelope empty;
  empty.Token = "T";
  empty.Method = "GET";
  EXPECT_EQ(serializeEnvelope(empty), R"({"token":"T","route":"","method":"GET"})");

  ipcEnvelope full;
  full.ID = "i<1>";
  full.Token = "t\"&";
  full.ExtensionID = "abcdefghijklmnopabcdefghijklmnop";
  full.Route = "/capture";
  full.Method = "PUT";
  // The body is raw JSON and goes out as a nested value, not as a quoted string: spaces between
  // tokens vanish, 2.0 keeps its spelling and the angle brackets are escaped.
  full.Body = "{ \"x\" : \"<a>\",\n \"n\" : [ 1 , 2.0 ] }";
  full.ChunkID = "c";
  // Zero must still be written: a number is left out when it is absent, not when it is zero.
  full.Part = 0;
  full.TotalParts = -3;
  full.ChunkData = "\xff\n";
  EXPECT_EQ(serializeEnvelope(full),
            R"({"id":"i\u003c1\u003e","token":"t\"\u0026","extensionId":"abcdefghijklmnopabcdefghijklmnop",)"
            R"("route":"/capture","method":"PUT","body":{"x":"\u003ca\u003e","n":[1,2.0]},"chunkId":"c",)"
            R"("part":0,"totalParts":-3,"chunkData":"\ufffd\n"})");

  // A body holding the text null is present and is written as such, whereas ping, with no body
  // set, has no body member at all.
  ipcEnvelope nullBody = ping;
  nullBody.Body = "null";
  EXPECT_EQ(serializeEnvelope(nullBody), R"({"token":"T","route":"/ping","method":"POST","body":null})");
}

TEST(ResponseTest, DecodesStatusAndKeepsBodyByteForByte) {
  struct Case {
    const char* text;
    std::int64_t status;
    std::string body;
  };
  const Case cases[] = {
      {R"({"status":202})", 202, ""},
      {R"({"status":200,"body":null})", 200, "null"},
      {"{\"body\": { \"a\" :\t[ 1, \"<x>\" ] } }", 0, "{ \"a\" :\t[ 1, \"<x>\" ] }"},
      {R"({"STATUS":401,"Body":"x","pid":4,"deduplicated":true,"other":{}})", 401, R"("x")"},
      {"{\"status\":200,\"body\":\"\xff\"}", 200, "\"\xff\""},
      {"null", 0, ""},
  };
  for (const auto& c : cases) {
    auto response = decodeResponse(c.text);
    ASSERT_TRUE(response) << c.text;
    EXPECT_EQ(response->Status, c.status) << c.text;
    EXPECT_EQ(response->Body, c.body) << c.text;
  }
  // The pid and deduplicated members are type-checked too, although the successful cases compare
  // only status and body. The last text fails because a second value follows the first.
  for (const char* bad : {R"({"status":"200"})", R"({"status":200.5})", R"({"pid":"1"})",
                          R"({"deduplicated":1})", "[]", "not json", R"({"status":200} {})"})
    EXPECT_FALSE(decodeResponse(bad)) << bad;
}

namespace {

ipcDescriptor descriptorFor(int port) { return {1, port, 0, 0, "secret"}; }

ipcEnvelope pingEnvelope() {
  ipcEnvelope envelope;
  envelope.Token = "secret";
  envelope.Route = "/ping";
  envelope.Method = "POST";
  return envelope;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One exchange with the desktop at `port` fails by time-out, between `atLeast` and `below`
// seconds after it began.
void expectTimeOut(int port, plovane::platform::LoopbackLimits limits, double atLeast, double below) {
  const auto start = std::chrono::steady_clock::now();
  const auto response = forwardOnce(descriptorFor(port), pingEnvelope(), limits);
  const double elapsed = secondsSince(start);
  // This stops the helper when an exchange succeeds, since the next line reads the error, which
  // exists only on failure.
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(plovane::ErrorKind::timedOut)) << response.error().message;
  EXPECT_GE(elapsed, atLeast);
  EXPECT_LT(elapsed, below);
}

}  // namespace

TEST(ForwardOnceTest, ExchangesOneFramePerConnection) {
  // The frame's length ends the answer, so the bytes after it must not reach the decoded body.
  FakeDesktop desktop(frame(R"({"status":200,"body":{"ok": true}})") + "ignored trailing bytes");
  desktop.serve();
  for (int i = 0; i < 2; ++i) {
    auto response = forwardOnce(descriptorFor(desktop.port()), pingEnvelope());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->Body, R"({"ok": true})");
  }
  const auto envelopes = desktop.envelopes();
  // Two calls must have delivered two envelopes; the assertion also guards the indexing below.
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0], R"({"token":"secret","route":"/ping","method":"POST"})");
}

TEST(ForwardOnceTest, ChecksResponseLengthAndContent) {
  // The fixed text around the filler is 22 bytes before and 2 after, hence the 24 taken off to
  // land exactly on the limit.
  const std::string atLimit = R"({"status":201,"body":")" + std::string(kMaxIncomingFrame - 24, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxIncomingFrame);
  // The connection's end, before a part began or inside one.
  const std::string ended = "end of input";
  const std::string endedEarly = "input ended early";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: the answer is taken
  };
  // The answer one byte over the limit only gains a trailing space, so it is still valid JSON and
  // its length alone can refuse it. A second argument to frame announces a length that differs
  // from the payload's: 10 bytes promised with none or two sent.
  const Case cases[] = {
      {"length at the limit", frame(atLimit), ""},
      {"length one over", frame(atLimit + " "), kInvalidResponseLengthMessage},
      {"length zero", frame(""), kInvalidResponseLengthMessage},
      {"header only, then closed", frame("", 10), ended},
      {"payload cut short", frame("{}", 10), endedEarly},
      {"not json", frame("not json"), std::string(kInvalidJsonMessage)},
      {"wrong type", frame(R"({"pid":"1"})"), std::string(kWrongTypeMessage)},
      {"closed without an answer", "", ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop(c.answer);
    desktop.serve();
    auto response = forwardOnce(descriptorFor(desktop.port()), pingEnvelope());
    EXPECT_EQ(response.ok(), c.error.empty());
    if (!response.ok()) {
      EXPECT_EQ(response.error().message, c.error);
    }
  }
}

TEST(ForwardOnceTest, RefusedConnectionFailsAtOnce) {
  // Declared outside the inner block so that the number outlives the listener, which is destroyed
  // at the closing brace.
  int port;
  { FakeDesktop gone(""); port = gone.port(); }  // listened once, closed again
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(forwardOnce(descriptorFor(port), pingEnvelope()));
  EXPECT_LT(secondsSince(start), 1.0);
}

// One deadline for the whole exchange, counted from the connection: a desktop that answers
// nothing, or trickles its answer slower than the deadline allows, fails when it passes.
TEST(ForwardOnceTest, SlowOrSilentDesktopFailsAtTheExchangeDeadline) {
  // The connect limit comes first, the exchange limit second. Trickled bytes arrive far less than
  // 300 ms apart, so a limit restarted on each byte would never fire; only a single deadline ends
  // the exchange within 0.6 s.
  const plovane::platform::LoopbackLimits limits{std::chrono::milliseconds(1500), std::chrono::milliseconds(300)};
  for (const auto after : {FakeDesktop::After::hang, FakeDesktop::After::trickle}) {
    // Trickled, the answer takes 20 ms a byte, about 0.8 s in all.
    FakeDesktop desktop(after == FakeDesktop::After::hang ? "" : frame(R"({"status":200,"body":null})"), after);
    desktop.serve();
    expectTimeOut(desktop.port(), limits, 0.29, 0.6);
  }
}

TEST(ForwardOnceTest, UnansweredConnectGivesUpAfterTheConnectTimeout) {
  // A listener whose queue is full leaves new connection attempts unanswered.
  FakeDesktop desktop("", FakeDesktop::After::answer, 0);
  // Holds the sockets open until the test ends, so that their connection attempts keep occupying
  // the queue.
  std::vector<plovane::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise stall the test here.
    plovane::UniqueFd filler = plovane::testing::tcpSocket(plovane::testing::Blocking::no);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(desktop.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(std::move(filler));
  }
  // The handshakes that the backlog admits complete; the rest stay pending, filling it.
  std::vector<pollfd> writable;
  for (const auto& filler : fillers) writable.push_back({filler.get(), POLLOUT, 0});
  (void)::poll(writable.data(), writable.size(), 1000);
  // The exchange limit of 4 s lies well beyond the 1 s upper bound, so a time-out inside the
  // bounds can only come from the 250 ms connect limit.
  const plovane::platform::LoopbackLimits limits{std::chrono::milliseconds(250), std::chrono::milliseconds(4000)};
  expectTimeOut(desktop.port(), limits, 0.24, 1.0);
}
