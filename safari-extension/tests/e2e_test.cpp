#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string_view>

#include "e2e_support.h"

namespace plovane::safari::e2e {
namespace {

// Both replies are compared as whole strings, so a change in key order, spacing or wording in the
// bridge fails these tests.
const std::string kUnavailable = R"({"ok":false,"error":"Plovane is unavailable."})";
const std::string kInvalid = R"({"ok":false,"error":"Invalid native request."})";

class SafariEndToEnd : public ::testing::Test {
 protected:
  // The skip has to happen in SetUp: the macro returns only from the function it stands in, and
  // googletest then leaves out the test body.
  void SetUp() override { PLOVANE_REQUIRE_ISOLATION(); }
};

TEST_F(SafariEndToEnd, EachRouteReachesTheDesktopWithItsMethodHeadersAndBody) {
  Installation installation;
  auto desktop = startDesktop(installation.root(), {"--token", "s3cret"});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();

  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"/version", "GET", ""},
      {"/extension/status", "GET", ""},
      {"/capture", "POST", R"({"url":"https://example.test/a.zip","n":1})"},
      {"/video/lookup", "POST", R"({"page":"https://example.test/v"})"},
      {"/open", "POST", "{}"},
  };
  for (const auto& [route, method, body] : routes) {
    // A GET message must lack the body key altogether, since the bridge refuses /version even with
    // a null body. For /open this builds {"route":"/open","method":"POST","body":{}}.
    std::string message = R"({"route":")" + route + R"(","method":")" + method + "\"" +
                          (method == "POST" ? R"(,"body":)" + body : "") + "}";
    auto reply = roundTrip(*extension, message);
    EXPECT_EQ(reply.status, 200) << route;
    EXPECT_EQ(json::parse(reply.body).at("ok"), true) << reply.body;

    // Round trips run one after another, so the last recorded line belongs to the message just
    // answered.
    auto seen = desktop.recordLines("http").back();
    EXPECT_EQ(std::string(seen.at("target").as_string()), route);
    EXPECT_EQ(std::string(seen.at("method").as_string()), method);
    EXPECT_EQ(std::string(seen.at("body").as_string()), body);
    auto headers = headersOf(seen);
    // The whole list is compared, so order counts and an extra header fails the test; a GET must
    // therefore carry no Content-Length. For /open the body {} gives a Content-Length of 2.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(desktop.httpPort())},
        {"Content-Type", "application/json"},
        {"X-Plovane-Extension", "hbkdmcaofpgnielhjcbadkmfoepgnlia"},
        {"X-Plovane-Request", "1"},
        {"X-Plovane-Bridge-Secret", "s3cret"}};
    if (method == "POST") expected.emplace_back("Content-Length", std::to_string(body.size()));
    EXPECT_EQ(headers, expected) << route;
  }
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
}

TEST_F(SafariEndToEnd, RefusedMessagesNeverReachTheDesktop) {
  Installation installation;
  auto desktop = startDesktop(installation.root(), {});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();

  const std::vector<std::string> lines = {
      R"({"request":1,"inputItems":[]})" "\n",
      R"({"request":2,"inputItems":[{"userInfo":{}}]})" "\n",
      requestLine(3, "[1]"),
      requestLine(4, R"("/version")"),
      requestLine(5, R"({"route":"/version","method":"GET","body":{}})"),
      requestLine(6, R"({"route":"/version","method":"GET","body":null})"),
      requestLine(7, R"({"route":"/capture","method":"GET"})"),
      requestLine(8, R"({"route":"/capture","method":"POST"})"),
      requestLine(9, R"({"route":"/capture","method":"POST","body":[1]})"),
      requestLine(10, R"({"route":"/open","method":"POST","body":"{}"})"),
      requestLine(11, R"({"route":"/VERSION","method":"GET"})"),
      requestLine(12, R"({"route":"/version","method":"get"})"),
      requestLine(13, R"({"route":"/version"})"),
      requestLine(14, R"({"route":"/capture","method":"POST","body":{"n":1e999}})"),
      requestLine(15, R"({"route":"/capture","method":"POST","body":{"a":")" + std::string(1048569, 'x') + "\"}}"),
  };
  for (const auto& line : lines) {
    ASSERT_TRUE(extension->write(line));
    auto reply = readCompletion(*extension);
    ASSERT_TRUE(reply) << line.substr(0, 200);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, kInvalid);
  }
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
  // Checked after the extension has exited, when no late request can still be on its way.
  EXPECT_TRUE(desktop.recordLines("http").empty());
}

struct AnswerCase {
  const char* mode;
  std::int64_t status;  // 503: refused as unusable
};

// Googletest finds this by argument-dependent lookup and prints the mode in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.mode; }

class UnusableAnswers : public SafariEndToEnd, public ::testing::WithParamInterface<AnswerCase> {};

// For the mode "hang" the bridge has to give up by itself: the round trip waits up to 30 s for the
// 503 completion.
TEST_P(UnusableAnswers, AreReplacedByThe503Reply) {
  const AnswerCase& c = GetParam();
  Installation installation;
  auto desktop = startDesktop(installation.root(), {"--http-mode", c.mode});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();
  auto reply = roundTrip(*extension, R"({"route":"/version","method":"GET"})");
  EXPECT_EQ(reply.status, c.status);
  // A string_view makes the comparisons below compare text; == on the plain pointers would compare
  // addresses.
  const std::string_view mode = c.mode;
  if (c.status == 503) {
    EXPECT_EQ(reply.body, kUnavailable);
  } else if (mode == "exact-limit") {
    // An answer of exactly 1048576 bytes still passes through whole, while the "oversize" mode is
    // expected to end in 503.
    EXPECT_EQ(reply.body.size(), 1048576u);
  } else if (mode == "status-404") {
    EXPECT_EQ(reply.body, R"({"ok":false,"error":"not-found"})");
  }
  if (mode == "redirect") {
    EXPECT_TRUE(json::parse(reply.body).is_object());
    EXPECT_EQ(desktop.recordLines("http").size(), 1u) << "the redirect is not followed";
  }
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnusableAnswers,
                         ::testing::Values(AnswerCase{"html", 503}, AnswerCase{"array", 503},
                                           AnswerCase{"empty", 503}, AnswerCase{"not-utf8", 503},
                                           AnswerCase{"oversize", 503}, AnswerCase{"hang", 503},
                                           AnswerCase{"exact-limit", 200}, AnswerCase{"status-404", 404},
                                           AnswerCase{"redirect", 302}),
                         [](const auto& entry) {
                           // Googletest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "not-utf8" becomes "notutf8".
                           std::string name = entry.param.mode;
                           std::erase(name, '-');
                           return name;
                         });

// A descriptor left behind by a desktop application that is gone: nobody listens on its port.
std::string staleDescriptor() {
  return R"({"version":1,"port":1,"httpPort":1,"pid":1,"token":"old"})";
}

TEST_F(SafariEndToEnd, CaptureStartsTheDesktopAndSucceedsAtTheThirdAttempt) {
  Installation installation;
  installation.writeDescriptor(staleDescriptor());
  installation.installDesktopApplication("--fail-first 2 --start-delay-ms 100");
  auto extension = installation.start();
  auto reply = roundTrip(*extension, R"({"route":"/capture","method":"POST","body":{"url":"u"}})");
  // Stopping removes the ready file but leaves the record, so the attempts can still be counted
  // below, when no more can arrive.
  installation.stopLaunched();
  EXPECT_EQ(reply.status, 200);
  // Compares parsed values, so spacing in the echoed body does not matter.
  EXPECT_EQ(json::parse(reply.body).at("received"), json::parse(R"({"url":"u"})"));
  auto seen = installation.launched().recordLines("http");
  EXPECT_EQ(seen.size(), 3u) << "two refused attempts, then the answered one, and no more";
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
}

TEST_F(SafariEndToEnd, OpenStartsTheDesktopAndGetsItsAnswer) {
  Installation installation;
  installation.installDesktopApplication("");
  auto extension = installation.start();
  // Written after the extension has started, which works because the descriptor is read again for
  // every message.
  installation.writeDescriptor(staleDescriptor());
  auto reply = roundTrip(*extension, R"({"route":"/open","method":"POST","body":{"id":"d1"}})");
  installation.stopLaunched();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body).at("route").as_string(), "/open");
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
}

TEST_F(SafariEndToEnd, NoStartAndNoRetryOutsideTheDesktopBundle) {
  Installation installation("com.example.other");
  // A working application is installed all the same, so the foreign bundle identifier is what must
  // prevent the start.
  installation.installDesktopApplication("");
  // A desktop that closes every connection unanswered, and records each attempt.
  auto desktop = startDesktop(installation.root(), {"--fail-first", "1000"});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();
  auto reply = roundTrip(*extension, R"({"route":"/capture","method":"POST","body":{}})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, kUnavailable);
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
  EXPECT_EQ(desktop.recordLines("http").size(), 1u) << "no attempt after the failed start";
  EXPECT_FALSE(fs::exists(installation.launchedFiles().recordFile)) << "nothing was started";
}

// Attempts recorded for `route`.
std::size_t attemptsAt(const std::vector<json::object>& record, std::string_view route) {
  return static_cast<std::size_t>(std::count_if(record.begin(), record.end(), [&](const json::object& line) {
    return line.at("target").as_string() == route;
  }));
}

TEST_F(SafariEndToEnd, EndOfInputCancelsWaitingMessagesWith503) {
  Installation installation;
  // This script leaves ipc.json alone, so the retries keep going to the failing desktop below,
  // which records them.
  installation.writeExecutable("#!/bin/sh\nexit 0\n");  // starts, never answers
  // A desktop that closes every connection unanswered, and records each attempt.
  auto desktop = startDesktop(installation.root(), {"--fail-first", "1000"});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();
  ASSERT_TRUE(extension->write(requestLine(1, R"({"route":"/capture","method":"POST","body":{}})")));
  ASSERT_TRUE(extension->write(requestLine(2, R"({"route":"/open","method":"POST","body":{}})")));
  // A second attempt comes only after the start: both are in their retry loops then.
  ASSERT_TRUE(awaitRecord(desktop, [](const std::vector<json::object>& record) {
    return attemptsAt(record, "/capture") >= 2 && attemptsAt(record, "/open") >= 2;
  }));
  // Taken before the input closes, as the baseline for the limit on attempts at the end.
  const auto before = desktop.recordLines("http");
  extension->closeInput();
  std::set<std::int64_t> answered;
  for (int i = 0; i < 2; ++i) {
    auto reply = readCompletion(*extension);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    // The two completions may come in either order, so their numbers are collected in a set.
    answered.insert(reply->request);
  }
  EXPECT_EQ(answered, (std::set<std::int64_t>{1, 2}));
  EXPECT_TRUE(extension->outputEnds(2s)) << "nothing after the last completion";
  EXPECT_EQ(extension->exitCode(), 0);
  // Cancelled at its next pause: at most the attempt under way at the end of input follows.
  const auto after = desktop.recordLines("http");
  for (std::string_view route : {"/capture", "/open"}) {
    // With 3 attempts for a route before the end of input, at most 4 may be on record afterwards.
    EXPECT_LE(attemptsAt(after, route), attemptsAt(before, route) + 1) << route;
  }
}

TEST_F(SafariEndToEnd, FiftyMessagesInFlightAreEachCompletedOnce) {
  Installation installation;
  auto desktop = startDesktop(installation.root(), {});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  auto extension = installation.start();
  std::map<std::int64_t, std::int64_t> expected;
  std::string batch;
  for (int n = 1; n <= 50; ++n) {
    // Each remainder occurs ten times in 1 to 50. Remainder 0 sends /version as a POST, which the
    // bridge refuses with 400; n = 2 sends /capture with {"n":2}.
    switch (n % 5) {
      case 0: batch += requestLine(n, R"({"route":"/version","method":"POST","body":{}})"); expected[n] = 400; break;
      case 1: batch += requestLine(n, R"({"route":"/version","method":"GET"})"); expected[n] = 200; break;
      case 2: batch += requestLine(n, R"({"route":"/capture","method":"POST","body":{"n":)" + std::to_string(n) + "}}"); expected[n] = 200; break;
      case 3: batch += requestLine(n, R"({"route":"/extension/status","method":"GET"})"); expected[n] = 200; break;
      default: batch += requestLine(n, R"({"route":"/open","method":"POST","body":{}})"); expected[n] = 200; break;
    }
  }
  ASSERT_TRUE(extension->write(batch));  // all at once: they are in flight together
  // Input ends while requests may still be under way, and they must nevertheless get their real
  // answers: the end of input cuts short waits between retries, not a first attempt that succeeds.
  extension->closeInput();
  std::map<std::int64_t, std::int64_t> answered;
  // Completions may arrive in any order; the loop ends when no further line can be read.
  while (auto reply = readCompletion(*extension)) {
    // Checked before storing, because the assignment below would silently overwrite an earlier
    // completion of the same number.
    EXPECT_FALSE(answered.contains(reply->request)) << "completed twice: " << reply->request;
    answered[reply->request] = reply->status;
  }
  // Comparing whole maps also catches a missing completion or an unknown request number.
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(extension->exitCode(), 0);
  // 50 messages less the 10 refused ones leave 40, so a refused message that got through or a
  // repeated attempt would show here.
  EXPECT_EQ(desktop.recordLines("http").size(), 40u);
}

}  // namespace
}  // namespace plovane::safari::e2e
