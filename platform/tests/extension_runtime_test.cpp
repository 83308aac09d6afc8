#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <map>
#include <new>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "extension_runtime_lines.h"
#include "plovane/common/file_io.h"

namespace plovane::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Answers with the message it was given: {"seen": <message>}, or {"seen": "none"}. Some messages
// ask for something else: "throw" throws from beginRequest, "throw on the main thread" has a
// block throw there first, "hold" is answered only when the runtime cancels it, "lose" is never
// answered. Every other message is answered from a thread of the handler's own, twice (the
// second completion must be dropped).
class EchoHandler final : public ExtensionRequestHandling {
 public:
  explicit EchoHandler(MainQueue& mainThread) : mainThread_(mainThread) {}
  ~EchoHandler() override {
    for (std::thread& thread : answering_) thread.join();
  }

  void beginRequest(std::shared_ptr<ExtensionContext> context) override {
    const std::optional<std::string>& message = context->message();
    const std::string seen = R"({"seen":)" + message.value_or(R"("none")") + "}";
    if (message == R"("throw")") throw std::bad_alloc();
    if (message == R"("lose")") return;
    if (message == R"("hold")") {
      context->setCancellationHandler([context, seen] { context->completeRequest(R"({"cancelled":)" + seen + "}"); });
      return;
    }
    if (message == R"("throw on the main thread")") mainThread_.async([] { throw std::bad_alloc(); });
    answering_.emplace_back([context, seen] {
      context->completeRequest(seen);
      context->completeRequest(R"({"again":true})");
    });
  }

 private:
  MainQueue& mainThread_;
  std::vector<std::thread> answering_;  // the input thread only
};

struct RuntimeRun {
  int status = -1;
  std::map<std::string, std::string> completions;  // request number -> its items
  std::chrono::steady_clock::duration afterEndOfInput{};
};

// Feeds `input` to the runtime, ends it, and returns the exit status, each completion by
// request, and how long the runtime ran after its input ended.
RuntimeRun runRuntime(
    const std::string& input,
    const HandlerFactory& makeHandler = [](MainQueue& mainThread) { return std::make_unique<EchoHandler>(mainThread); },
    std::chrono::milliseconds grace = kEndOfInputGrace) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  std::chrono::steady_clock::time_point inputEnded;
  std::thread writer([&] {
    (void)writeAll(in[1], input);
    inputEnded = std::chrono::steady_clock::now();
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  });
  RuntimeRun run;
  run.status = runLineRuntime(makeHandler, in[0], out[1], grace);
  const auto ended = std::chrono::steady_clock::now();
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  run.afterEndOfInput = ended - inputEnded;

  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    json::value line = json::parse(output.substr(start, end - start));
    EXPECT_EQ(line.as_object().size(), 2u);
    auto key = json::serialize(line.at("request"));
    EXPECT_FALSE(run.completions.contains(key)) << "completed twice: " << key;
    run.completions[key] = json::serialize(line.at("items"));
  }
  EXPECT_EQ(start, output.size()) << "every completion is one whole line";
  return run;
}

std::string answered(const std::string& reply) { return R"([{"userInfo":{"message":)" + reply + "}}]"; }

TEST(ExtensionRuntime, HandsOverTheFirstItemsMessageAndCompletesEveryNumberedRequestOnce) {
  std::string input =
      R"({"request":1,"inputItems":[{"userInfo":{"message":{"route":"/version"}}}]})" "\n"
      "not json\n"
      "\n"
      "[1,2]\n"
      R"({"inputItems":[]})" "\n"                                        // no request number: skipped
      R"({"request":"2","inputItems":[]})" "\n"                          // not a number: skipped
      R"({"request":3})" "\n"                                            // no items
      R"({"request":4,"inputItems":"x"})" "\n"                           // items not an array
      R"({"request":5,"inputItems":[{"userInfo":7},{}]})" "\n"           // user info not a dictionary
      R"({"request":6,"inputItems":[{"attachments":[]}]})" "\n"          // not an extension item
      R"({"request":7,"inputItems":[{"userInfo":{"other":1}}]})" "\n"    // no message
      R"({"request":8,"inputItems":[{},{"userInfo":{"message":1}}]})" "\n"  // only the first item counts
      R"({"request":9,"inputItems":[{"userInfo":{"message":[1,"\u00e9",null]}}]})" "\n"
      + std::string(kMaxRequestLineBytes + 10, ' ') + R"({"request":10,"inputItems":[]})" "\n"  // too long
      R"({"request":11,"inputItems":[{"userInfo":{"message":"hold"}}]})" "\n"
      R"({"request":12,"inputItems":[]})";                               // last line without newline
  RuntimeRun run = runRuntime(input);
  EXPECT_EQ(run.status, 0);
  const std::string none = answered(R"({"seen":"none"})");
  std::map<std::string, std::string> expected = {
      {"1", answered(R"({"seen":{"route":"/version"}})")},
      {"3", none}, {"4", none}, {"5", none}, {"6", none}, {"7", none}, {"8", none},
      {"9", answered("{\"seen\":[1,\"\xC3\xA9\",null]}")},
      {"11", answered(R"({"cancelled":{"seen":"hold"}})")},
      {"12", none},
  };
  EXPECT_EQ(run.completions, expected);
}

std::string messageLine(int number, const std::string& message) {
  return R"({"request":)" + std::to_string(number) + R"(,"inputItems":[{"userInfo":{"message":)" + message + "}}]}\n";
}

TEST(ExtensionRuntime, AHandlerThatThrowsCostsOnlyItsOwnRequest) {
  // The input thread survives, the later requests complete, and the end of input does not wait
  // for the request that was given up.
  std::string input = messageLine(1, R"("throw")") + messageLine(2, "2") + messageLine(3, R"("throw")") +
                      messageLine(4, R"("hold")") + messageLine(5, R"("throw on the main thread")");
  RuntimeRun run = runRuntime(input);
  EXPECT_EQ(run.status, 0);
  std::map<std::string, std::string> expected = {
      {"2", answered(R"({"seen":2})")},
      {"4", answered(R"({"cancelled":{"seen":"hold"}})")},
      {"5", answered(R"({"seen":"throw on the main thread"})")},
  };
  EXPECT_EQ(run.completions, expected);
}

TEST(ExtensionRuntime, ARequestThatIsNeverCompletedHoldsTheEndOnlyForTheGracePeriod) {
  RuntimeRun run = runRuntime(messageLine(1, R"("lose")") + messageLine(2, "2"),
                              [](MainQueue& mainThread) { return std::make_unique<EchoHandler>(mainThread); }, 300ms);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.completions, (std::map<std::string, std::string>{{"2", answered(R"({"seen":2})")}}));
  EXPECT_GE(run.afterEndOfInput, 300ms);
  EXPECT_LT(run.afterEndOfInput, 5s);
}

TEST(ExtensionRuntime, RuntimeThatCannotStartReturnsAFailureStatus) {
  RuntimeRun run = runRuntime(messageLine(1, "1"), [](MainQueue&) -> std::unique_ptr<ExtensionRequestHandling> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(run.status, kRuntimeFailedToStart);
  EXPECT_TRUE(run.completions.empty());
}

}  // namespace
}  // namespace plovane::platform
