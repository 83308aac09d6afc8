#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include "descriptor.h"
#include "plovane/common/file_io.h"
#include "loopback_peer.h"
#include "safari_bridge.h"
#include "nested_json.h"
#include "temp_dir.h"

namespace plovane::safari {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One attempt of `bridge`, run to its end; nothing when it has not ended after 10 s.
std::optional<Result<ReplyRecord>> attempt(SafariBridge& bridge, const SafariBridgeRequest& request) {
  asio::io_context context;
  std::optional<Result<ReplyRecord>> result;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { result.emplace(co_await bridge.send(request)); },
                 asio::detached);
  context.run_for(10s);
  return result;
}

// Sends an answer one byte every `interval`, never finishing it (`interval` 0: sends nothing
// at all).
LoopbackPeer::Script trickle(std::chrono::milliseconds interval) {
  return [interval](tcp::socket& socket, boost::system::error_code& ec, const std::atomic<bool>& stopping) {
    if (interval.count() == 0) return drainUntilClosed(socket, ec);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"ok\":true";
    for (std::size_t i = 0; !ec && !stopping; ++i) {
      std::this_thread::sleep_for(interval);  // the trickle itself
      char byte = i < answer.size() ? answer[i] : ' ';
      asio::write(socket, asio::buffer(&byte, 1), ec);
    }
  };
}

// Reads one request and writes `answer`, then keeps the line open and silent.
LoopbackPeer::Script answering(std::string answer) {
  return [answer](tcp::socket& socket, boost::system::error_code& ec, const std::atomic<bool>&) {
    asio::streambuf request;
    if (!ec) asio::read_until(socket, request, "\r\n\r\n", ec);
    if (!ec) asio::write(socket, asio::buffer(answer), ec);
    drainUntilClosed(socket, ec);
  };
}

TEST(BridgeLimits, AnAttemptEndsWhenDataStopsOrTheWholeLimitIsReached) {
  // Limits scaled down from 3 s and 5 s; a peer that trickles never leaves the line idle long
  // enough for the first, so only the second can end that attempt.
  for (auto interval : {0ms, 40ms}) {
    LoopbackPeer peer(trickle(interval));
    plovane::testing::TempDir home;
    auto folder = home.path() / "Library" / "Application Support" / "Plovane";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFileAtomically((folder / "ipc.json").string(),
                                    R"({"httpPort":)" + std::to_string(peer.port()) + "}", 0600));
    SafariBridge bridge(SessionConfiguration{200ms, 800ms}, home.path().string());
    auto request = SafariBridgeRequest::fromMessage(boost::json::object{{"route", "/version"}, {"method", "GET"}});

    auto ended = attempt(bridge, request.value());
    ASSERT_TRUE(ended) << "the attempt did not end";
    const Result<ReplyRecord>& result = *ended;
    ASSERT_FALSE(result.ok()) << "interval " << interval.count();
    const Error& error = result.error();
    EXPECT_EQ(bridgeErrorOf(error), std::nullopt) << "a time limit is the transport's own error";
    EXPECT_EQ(error.code, std::error_code(boost::system::error_code(boost::beast::error::timeout))) << "interval " << interval.count();
  }
}

std::string finalAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Result<ReplyRecord> sendTo(unsigned short port) {
  plovane::testing::TempDir home;
  auto folder = home.path() / "Library" / "Application Support" / "Plovane";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(writeFileAtomically((folder / "ipc.json").string(),
                                  R"({"httpPort":)" + std::to_string(port) + "}", 0600));
  SafariBridge bridge(SessionConfiguration{300ms, 1000ms}, home.path().string());
  auto request = SafariBridgeRequest::fromMessage(boost::json::object{{"route", "/version"}, {"method", "GET"}});
  auto ended = attempt(bridge, request.value());
  if (!ended) {
    ADD_FAILURE() << "the attempt did not end";
    return Error::fixed("did not end");
  }
  return std::move(*ended);
}

// "HTTP/1.1 200 OK" padded with spaces in its reason to `size` bytes, CRLF included.
std::string statusLineOf(std::size_t size) { return "HTTP/1.1 200 OK" + std::string(size - 17, ' ') + "\r\n"; }

// A chunked 200 answer whose one chunk-size line, CRLF included, is `lineSize` bytes (leading
// zeros), then the last chunk.
std::string chunkedAnswer(const std::string& body, std::size_t lineSize) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(lineSize - 2 - std::strlen(hex), '0') + hex + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(BridgeLimits, InterimAnswersAreSkippedAndHostileAnswersEndInAFailure) {
  const std::string ok = R"({"ok":true})";
  const std::string interim100 = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string interim103 = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  enum class Outcome { reply, unavailable, timedOut };
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
  };
  const Case cases[] = {
      {"100 then 200", interim100 + finalAnswer(ok), Outcome::reply},
      {"103 then 200", interim103 + finalAnswer(ok), Outcome::reply},
      {"100 and 103 then 200", interim100 + interim103 + finalAnswer(ok), Outcome::reply},
      {"100 then silence", interim100, Outcome::timedOut},
      {"103 then silence", interim103, Outcome::timedOut},
      {"as many interim answers as are skipped", repeated(interim100, kMaxInterimAnswers) + finalAnswer(ok),
       Outcome::reply},
      {"one interim answer more", repeated(interim100, kMaxInterimAnswers + 1) + finalAnswer(ok),
       Outcome::unavailable},
      {"101 is no interim answer", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + finalAnswer(ok),
       Outcome::unavailable},
      {"body nested 500,000 levels", finalAnswer("{\"a\":" + repeated("[", 499'999) + repeated("]", 499'999) + "}"),
       Outcome::unavailable},
      {"body nested 150,000 objects", finalAnswer(repeated("{\"a\":", 150'000) + "1" + repeated("}", 150'000)),
       Outcome::unavailable},
      // The line limits hold for a whole answer that arrives in one write, as for one in pieces.
      {"status line at its limit, in one write", statusLineOf(kMaxStatusLineBytes) + finalAnswer(ok).substr(17),
       Outcome::reply},
      {"status line one byte over, in one write", statusLineOf(kMaxStatusLineBytes + 1) + finalAnswer(ok).substr(17),
       Outcome::unavailable},
      {"chunk-size line at its limit, in one write", chunkedAnswer(ok, kMaxChunkLineBytes), Outcome::reply},
      {"chunk-size line one byte over, in one write", chunkedAnswer(ok, kMaxChunkLineBytes + 1),
       Outcome::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(answering(c.answer));
    auto result = sendTo(peer.port());
    switch (c.outcome) {
      case Outcome::reply:
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), (ReplyRecord{200, ok}));
        break;
      case Outcome::unavailable:
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(bridgeErrorOf(result.error()), SafariBridgeError::unavailable);
        break;
      case Outcome::timedOut: {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, std::error_code(boost::system::error_code(boost::beast::error::timeout)));
        break;
      }
    }
  }
}

TEST(BridgeLimits, AConnectionThatIsNeverAcceptedEndsAtTheDataLimit) {
  // A listener whose queue of connections is full: the kernel drops further handshakes, so the
  // bridge's connection stays in progress and its request can never leave.
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.listen(0);
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    tcp::socket& filler = queued.emplace_back(context);
    filler.open(tcp::v4());
    filler.non_blocking(true);
    const tcp::endpoint to = listener.local_endpoint();
    ::connect(filler.native_handle(), to.data(), static_cast<socklen_t>(to.size()));  // in progress
  }
  const auto start = std::chrono::steady_clock::now();
  Result<ReplyRecord> result = sendTo(listener.local_endpoint().port());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, std::error_code(boost::system::error_code(boost::beast::error::timeout)));
  EXPECT_GE(took, 250ms) << "the data limit is 300 ms";
  EXPECT_LT(took, 900ms) << "the whole attempt's limit is 1 s";
}

TEST(BridgeLimits, APartOfTheAnswerThatNeverEndsIsRefusedAtItsLimit) {
  for (const NeverEndingPart& c : neverEndingParts()) {
    SCOPED_TRACE(c.part);
    LoopbackPeer peer(flooding(c.prefix, c.unit));
    plovane::testing::TempDir home;
    auto folder = home.path() / "Library" / "Application Support" / "Plovane";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFileAtomically((folder / "ipc.json").string(),
                                    R"({"httpPort":)" + std::to_string(peer.port()) + "}", 0600));
    // The session's own limits: the refusal must come from the part's limit, long before them.
    SafariBridge bridge(SessionConfiguration{}, home.path().string());
    auto request = SafariBridgeRequest::fromMessage(boost::json::object{{"route", "/version"}, {"method", "GET"}});
    const auto start = std::chrono::steady_clock::now();
    auto ended = attempt(bridge, request.value());
    ASSERT_TRUE(ended) << "the attempt did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the whole attempt's limit is 5 s";
    ASSERT_FALSE(ended->ok());
    EXPECT_EQ(bridgeErrorOf(ended->error()), SafariBridgeError::unavailable);
  }
}

// Every JSON reader of outside input, fed nesting of every shape and depth on a thread whose
// stack is as small as the platform's smallest: it answers, and never crashes.
TEST(BridgeLimits, NestingOfAnyDepthIsAnsweredOnASmallStack) {
  for (std::string_view shape : plovane::testing::kNestingShapes) {
    for (int levels : plovane::testing::kNestingLevels) {
      SCOPED_TRACE(std::string(shape) + " " + std::to_string(levels));
      // Inside an object, as an answer or a descriptor would hold it: one level more.
      const std::string text = R"({"token":"t","httpPort":1,"deep":)" + plovane::testing::nestedJson(shape, levels) + "}";
      const bool withinDepth = levels + 1 <= kMaxAnswerDepth;
      const bool withinSize = text.size() <= kMaxBodyBytes;
      bool answerAccepted = true;
      bool descriptorDecoded = true;
      plovane::testing::runOnSmallStack([&] {
        answerAccepted = isAcceptableAnswerBody(text);
        descriptorDecoded = decodeIpcDescriptor(text).has_value();
      });
      EXPECT_EQ(answerAccepted, withinDepth && withinSize);
      EXPECT_EQ(descriptorDecoded, levels + 1 <= kMaxDescriptorDepth);
    }
  }
}

}  // namespace
}  // namespace plovane::safari
