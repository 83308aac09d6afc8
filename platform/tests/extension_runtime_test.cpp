#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <new>
#include <system_error>
#include <string>
#include <thread>

#include "extension_runtime_lines.h"
#include "plovane/common/file_io.h"

namespace plovane::platform {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Answers with what it was given: the number of input items and the first one as an
// extension item. A first item "hold" is answered only when the runtime cancels it.
class EchoHandler final : public ExtensionRequestHandling {
 public:
  explicit EchoHandler(ExtensionExecutors executors) : executors_(std::move(executors)) {}
  void beginRequest(std::shared_ptr<ExtensionContext> context) override {
    const auto& items = context->inputItems();
    json::object seen{{"count", items.size()}};
    if (!items.empty()) {
      auto item = asExtensionItem(items.front());
      seen["extensionItem"] = item.has_value();
      if (item && item->userInfo) seen["userInfo"] = *item->userInfo;
    }
    if (!items.empty() && items.front() == "throw") throw std::bad_alloc();
    // A task that throws on a worker thread costs that task only: the next one still runs.
    if (!items.empty() && items.front() == "throw on the pool") asio::post(executors_.pool, [] { throw std::bad_alloc(); });
    if (!items.empty() && items.front() == "hold") {
      context->setCancellationHandler([context, seen] {
        context->completeRequestReturningItems({ExtensionItem{json::object{{"cancelled", seen}}}});
      });
      return;
    }
    // Completed from the pool, as the real handler's tasks do; a second completion is dropped.
    asio::post(executors_.pool, [context, seen] {
      context->completeRequestReturningItems({ExtensionItem{seen}});
      context->completeRequestReturningItems({ExtensionItem{json::object{{"again", true}}}});
    });
  }

 private:
  ExtensionExecutors executors_;
};

// Feeds `input` to the runtime and returns its exit status and each completion by request.
std::pair<int, std::map<std::string, std::string>> runRuntime(
    const std::string& input,
    const HandlerFactory& makeHandler = [](const ExtensionExecutors& e) {
      return std::make_unique<EchoHandler>(e);
    }) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    (void)writeAll(in[1], input);
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  });
  int status = runLineRuntime(makeHandler, in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);

  std::map<std::string, std::string> completions;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    json::value line = json::parse(output.substr(start, end - start));
    auto key = json::serialize(line.at("request"));
    EXPECT_FALSE(completions.contains(key)) << "completed twice: " << key;
    completions[key] = json::serialize(line.at("items"));
  }
  EXPECT_EQ(start, output.size()) << "every completion is one whole line";
  return {status, completions};
}

TEST(ExtensionRuntime, CompletesEveryNumberedRequestOnce) {
  std::string input =
      R"({"request":1,"inputItems":[{"userInfo":{"message":{"route":"/version"}}}]})" "\n"
      "not json\n"
      "\n"
      "[1,2]\n"
      R"({"inputItems":[]})" "\n"                                  // no request number: skipped
      R"({"request":"2","inputItems":[]})" "\n"                    // not a number: skipped
      R"({"request":3})" "\n"                                      // no items: handler sees none
      R"({"request":4,"inputItems":"x"})" "\n"
      R"({"request":5,"inputItems":[{"userInfo":7},{}]})" "\n"     // user info not a dictionary
      R"({"request":6,"inputItems":[{"attachments":[]}]})" "\n"    // not an extension item
      + std::string(kMaxRequestLineBytes + 10, ' ') + R"({"request":7,"inputItems":[]})" "\n"  // too long
      R"({"request":8,"inputItems":["hold"]})" "\n"
      R"({"request":9,"inputItems":[]})";                          // last line without newline
  auto [status, completions] = runRuntime(input);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::string> expected = {
      {"1", R"([{"userInfo":{"count":1,"extensionItem":true,"userInfo":{"message":{"route":"/version"}}}}])"},
      {"3", R"([{"userInfo":{"count":0}}])"},
      {"4", R"([{"userInfo":{"count":0}}])"},
      {"5", R"([{"userInfo":{"count":2,"extensionItem":true}}])"},
      {"6", R"([{"userInfo":{"count":1,"extensionItem":false}}])"},
      {"8", R"([{"userInfo":{"cancelled":{"count":1,"extensionItem":false}}}])"},
      {"9", R"([{"userInfo":{"count":0}}])"},
  };
  EXPECT_EQ(completions, expected);
}

TEST(ExtensionRuntime, AHandlerThatThrowsCostsOnlyItsOwnRequest) {
  // The input thread survives, the later requests complete, and the end of input does not wait
  // for the request that was given up.
  std::string input =
      R"({"request":1,"inputItems":["throw"]})" "\n"
      R"({"request":2,"inputItems":[]})" "\n"
      R"({"request":3,"inputItems":["throw"]})" "\n"
      R"({"request":4,"inputItems":["hold"]})" "\n"
      R"({"request":5,"inputItems":["throw on the pool"]})" "\n";
  auto [status, completions] = runRuntime(input);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::string> expected = {
      {"2", R"([{"userInfo":{"count":0}}])"},
      {"4", R"([{"userInfo":{"cancelled":{"count":1,"extensionItem":false}}}])"},
      {"5", R"([{"userInfo":{"count":1,"extensionItem":false}}])"},
  };
  EXPECT_EQ(completions, expected);
}

TEST(ExtensionRuntime, RuntimeThatCannotStartReturnsAFailureStatus) {
  auto [status, completions] = runRuntime(R"({"request":1,"inputItems":[]})" "\n",
                                          [](const ExtensionExecutors&) -> std::unique_ptr<ExtensionRequestHandling> {
                                            throw std::system_error(std::make_error_code(
                                                std::errc::resource_unavailable_try_again));
                                          });
  EXPECT_EQ(status, kRuntimeFailedToStart);
  EXPECT_TRUE(completions.empty());
}

}  // namespace
}  // namespace plovane::platform
