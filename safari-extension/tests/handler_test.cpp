#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "plovane/platform/bundle.h"
#include "temp_dir.h"
#include "web_extension_handler.h"

namespace plovane::safari {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// A context that records its completions.
class FakeContext final : public ExtensionContext {
 public:
  explicit FakeContext(std::vector<json::value> items) : items_(std::move(items)) {}
  const std::vector<json::value>& inputItems() const override {
    if (inputItemsThrow) throw std::bad_alloc();
    return items_;
  }
  void completeRequestReturningItems(std::vector<ExtensionItem> items) override {
    if (completionFailures > 0) {  // this completion did not happen
      --completionFailures;
      throw std::bad_alloc();
    }
    if (completions_++ == 0) {
      const auto& record = items.at(0).userInfo->at(SFExtensionMessageKey).as_object();
      reply_.set_value(ReplyRecord{record.at("status").as_int64(), std::string(record.at("body").as_string())});
    }
  }
  void setCancellationHandler(std::function<void()> cancel) override {
    if (cancellationThrows) throw std::bad_alloc();
    cancel_ = std::move(cancel);
  }

  ReplyRecord awaitReply() {
    auto future = reply_.get_future();
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
  int completions() const { return completions_; }
  void cancel() { cancel_(); }

  // Faults: out of memory while the message is read, the cancellation registered, or the
  // next completions delivered.
  bool inputItemsThrow = false;
  bool cancellationThrows = false;
  std::atomic<int> completionFailures{0};

 private:
  std::vector<json::value> items_;
  std::atomic<int> completions_{0};
  std::promise<ReplyRecord> reply_;
  std::function<void()> cancel_;
};

// The desktop application as the bridge sees it: a scripted answer per attempt.
struct BridgeScript {
  std::vector<BridgeResult<ReplyRecord>> answers;  // later attempts fail
  bool makeThrows = false;        // the bridge cannot be made (no memory)
  int sendThrows = -1;            // the attempt with this index throws
  bool invalidateThrows = false;
  std::atomic<int> bridgesMade{0};
  std::atomic<int> sends{0};
  std::atomic<bool> invalidated{false};
};

class ScriptedBridge final : public Bridge {
 public:
  explicit ScriptedBridge(std::shared_ptr<BridgeScript> script) : script_(std::move(script)) {}
  asio::awaitable<BridgeResult<ReplyRecord>> send(const SafariBridgeRequest&) override {
    auto index = static_cast<std::size_t>(script_->sends++);
    if (static_cast<int>(index) == script_->sendThrows) throw std::bad_alloc();
    if (index < script_->answers.size()) co_return script_->answers[index];
    co_return Error::system(ECONNREFUSED);
  }
  void finishTasksAndInvalidate() override {
    script_->invalidated = true;
    if (script_->invalidateThrows) throw std::runtime_error("session");
  }

 private:
  std::shared_ptr<BridgeScript> script_;
};

class FakeWorkspace final : public platform::Workspace {
 public:
  void openApplication(const std::filesystem::path& application, const platform::OpenConfiguration& configuration,
                       std::function<void(Status)> completion) override {
    opened.push_back({application, configuration.activates, std::this_thread::get_id()});
    if (throws) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    completion(result);
  }
  struct Call {
    std::filesystem::path application;
    bool activates;
    std::thread::id thread;
  };
  std::vector<Call> opened;  // the main thread only
  Status result;
  bool throws = false;  // the start throws: its thread cannot start
};

json::value messageItem(const char* message) {
  return json::object{{"userInfo", json::object{{"message", json::parse(message)}}}};
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    mainThread_ = std::thread([this] { main_.run(); });
    mainId_ = mainThread_.get_id();
    // The layout the extension is delivered in.
    appBundle_ = temp_.path() / "Plovane.app";
    extensionBundle_ = appBundle_ / "Contents" / "PlugIns" / "PlovaneSafari.appex";
    std::filesystem::create_directories(extensionBundle_);
    EXPECT_TRUE(platform::writeInfoPlist(appBundle_, {{"CFBundleIdentifier", std::string("com.plovane.desktop")}}));
  }
  ~HandlerTest() override {
    work_.reset();
    mainThread_.join();
    pool_.join();
  }

  SafariWebExtensionHandler makeHandler(std::chrono::nanoseconds pause = 1ms) {
    HandlerEnvironment environment;
    environment.pool = pool_.get_executor();
    environment.mainThread = main_.get_executor();
    environment.makeBridge = [script = script_] {
      if (script->makeThrows) throw std::bad_alloc();
      ++script->bridgesMade;
      return std::make_unique<ScriptedBridge>(script);
    };
    environment.workspace = &workspace_;
    environment.extensionBundle = extensionBundle_;
    environment.pauseBeforeAttempt = pause;
    return SafariWebExtensionHandler(std::move(environment));
  }

  // Runs a message through a fresh handler; waits until its task has ended.
  ReplyRecord handle(std::vector<json::value> items, std::shared_ptr<FakeContext>* keep = nullptr) {
    auto handler = makeHandler();
    auto context = std::make_shared<FakeContext>(std::move(items));
    handler.beginRequest(context);
    ReplyRecord reply = context->awaitReply();
    waitForTaskEnd();
    if (keep) *keep = context;
    EXPECT_EQ(context->completions(), 1);
    return reply;
  }

  void waitForTaskEnd() {
    if (script_->bridgesMade == 0) return;
    for (int i = 0; i < 2000 && !script_->invalidated; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(script_->invalidated) << "the session is invalidated after the reply";
  }

  BridgeStatus launch(SafariWebExtensionHandler& handler, bool activates) {
    return asio::co_spawn(main_, handler.launchContainingApp(activates), asio::use_future).get();
  }

  plovane::testing::TempDir temp_;
  std::filesystem::path appBundle_;
  std::filesystem::path extensionBundle_;
  asio::thread_pool pool_{2};
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{main_.get_executor()};
  std::thread mainThread_;
  std::thread::id mainId_;
  std::shared_ptr<BridgeScript> script_ = std::make_shared<BridgeScript>();
  FakeWorkspace workspace_;
};

const ReplyRecord kDesktopReply{200, R"({"ok":true})"};

TEST_F(HandlerTest, InvalidMessagesGetThe400ReplyAndNoBridge) {
  const std::vector<std::vector<json::value>> cases = {
      {},                                                       // no input items
      {json::parse("[1]")},                                     // not an extension item
      {json::parse(R"({"attachments":[]})")},                   // no user info member
      {json::parse(R"({"userInfo":"x"})")},                     // user info not a dictionary
      {json::parse(R"({"userInfo":{"other":{}}})")},            // no message
      {messageItem("[1,2]")},                                   // message an array
      {messageItem(R"("text")")},                               // message a text
      {messageItem(R"({"route":"/capture","method":"GET"})")},  // breaks the route policy
      {json::parse("{}"), messageItem(R"({"route":"/version","method":"GET"})")},  // only the first counts
  };
  for (const auto& items : cases) {
    EXPECT_EQ(handle(items), invalidRequestReply()) << json::value_from(items);
  }
  EXPECT_EQ(script_->bridgesMade, 0);
  EXPECT_TRUE(workspace_.opened.empty());
}

struct LaunchCase {
  const char* name;
  const char* route;
  std::vector<BridgeResult<ReplyRecord>> answers;
  Status start;
  ReplyRecord expected;
  int sends;
  std::optional<bool> opened;  // activation flag of the start, if any
};

class HandlerLaunch : public HandlerTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(HandlerLaunch, RepliesOnceAfterTheRightAttempts) {
  const LaunchCase& c = GetParam();
  script_->answers = c.answers;
  workspace_.result = c.start;
  std::string message = std::string(R"({"route":")") + c.route + R"(","method":)" +
                        (std::string_view(c.route) == "/version" ? R"("GET"})" : R"("POST","body":{}})");
  EXPECT_EQ(handle({messageItem(message.c_str())}), c.expected);
  EXPECT_EQ(script_->sends, c.sends);
  if (c.opened) {
    ASSERT_EQ(workspace_.opened.size(), 1u);
    EXPECT_EQ(workspace_.opened[0].activates, *c.opened);
    EXPECT_EQ(workspace_.opened[0].application, appBundle_);
    EXPECT_EQ(workspace_.opened[0].thread, mainId_);
  } else {
    EXPECT_TRUE(workspace_.opened.empty());
  }
}

const BridgeResult<ReplyRecord> kRefused = Error::system(ECONNREFUSED);
const BridgeResult<ReplyRecord> kUnusable = SafariBridgeError::unavailable;

INSTANTIATE_TEST_SUITE_P(
    Routes, HandlerLaunch,
    ::testing::Values(
        LaunchCase{"versionDownNoStart", "/version", {kRefused}, {}, unavailableReply(), 1, std::nullopt},
        LaunchCase{"captureAnswered401", "/capture", {ReplyRecord{401, R"({"ok":false})"}}, {},
                   ReplyRecord{401, R"({"ok":false})"}, 1, std::nullopt},
        LaunchCase{"captureThirdAttempt", "/capture", {kUnusable, kRefused, kRefused, kDesktopReply}, {},
                   kDesktopReply, 4, false},
        LaunchCase{"openThirdAttempt", "/open", {kRefused, kRefused, kRefused, kDesktopReply}, {},
                   kDesktopReply, 4, true},
        LaunchCase{"startFails", "/capture", {kRefused}, Error::system(ENOEXEC), unavailableReply(), 1, false},
        LaunchCase{"neverAnswers", "/open", {}, {}, unavailableReply(), 17, true}),
    [](const auto& entry) { return std::string(entry.param.name); });

struct FaultCase {
  const char* name;
  const char* message;
  std::vector<BridgeResult<ReplyRecord>> answers;
  void (*fault)(BridgeScript&, FakeWorkspace&, FakeContext&);
  std::optional<ReplyRecord> expected;  // nullopt: no completion could be delivered
  int sends;
  bool started;
};

class HandlerFault : public HandlerTest, public ::testing::WithParamInterface<FaultCase> {};

// Whatever throws while a message is handled, the message is completed once, with the 503 reply
// unless its own reply went out, the session is closed, and the handler's threads go on.
TEST_P(HandlerFault, EndsInExactlyOneCompletion) {
  const FaultCase& c = GetParam();
  script_->answers = c.answers;
  auto handler = makeHandler();
  auto context = std::make_shared<FakeContext>(std::vector<json::value>{messageItem(c.message)});
  c.fault(*script_, workspace_, *context);
  handler.beginRequest(context);
  if (c.expected) {
    EXPECT_EQ(context->awaitReply(), *c.expected);
  } else {  // nothing to wait for but the task's end
    for (int i = 0; i < 2000 && !script_->invalidated; ++i) std::this_thread::sleep_for(1ms);
  }
  waitForTaskEnd();
  EXPECT_EQ(context->completions(), c.expected ? 1 : 0);
  EXPECT_EQ(script_->sends, c.sends);
  EXPECT_EQ(workspace_.opened.size(), c.started ? 1u : 0u);

  // The pool and the main thread still serve the next message.
  script_ = std::make_shared<BridgeScript>();
  script_->answers = {kDesktopReply};
  EXPECT_EQ(handle({messageItem(R"({"route":"/version","method":"GET"})")}), kDesktopReply);
}

const char* const kVersion = R"({"route":"/version","method":"GET"})";
const char* const kCapture = R"({"route":"/capture","method":"POST","body":{}})";
const char* const kOpen = R"({"route":"/open","method":"POST","body":{}})";

INSTANTIATE_TEST_SUITE_P(
    Throws, HandlerFault,
    ::testing::Values(
        FaultCase{"messageCannotBeRead", kVersion, {kDesktopReply},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.inputItemsThrow = true; },
                  unavailableReply(), 0, false},
        FaultCase{"cancellationCannotBeRegistered", kVersion, {kDesktopReply},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.cancellationThrows = true; },
                  unavailableReply(), 0, false},
        FaultCase{"invalidReplyCannotBeDelivered", R"({"route":"/nowhere","method":"GET"})", {},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.completionFailures = 1; },
                  unavailableReply(), 0, false},
        FaultCase{"bridgeCannotBeMade", kCapture, {kDesktopReply},
                  [](BridgeScript& s, FakeWorkspace&, FakeContext&) { s.makeThrows = true; },
                  unavailableReply(), 0, false},
        FaultCase{"firstAttemptThrows", kCapture, {kDesktopReply},
                  [](BridgeScript& s, FakeWorkspace&, FakeContext&) { s.sendThrows = 0; },
                  unavailableReply(), 1, false},
        FaultCase{"retryThrows", kOpen, {kRefused, kRefused},
                  [](BridgeScript& s, FakeWorkspace&, FakeContext&) { s.sendThrows = 2; },
                  unavailableReply(), 3, true},
        FaultCase{"startThrows", kCapture, {kRefused},
                  [](BridgeScript&, FakeWorkspace& w, FakeContext&) { w.throws = true; },
                  unavailableReply(), 1, true},
        FaultCase{"desktopReplyCannotBeDelivered", kVersion, {kDesktopReply},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.completionFailures = 1; },
                  unavailableReply(), 1, false},
        FaultCase{"noReplyCanBeDelivered", kVersion, {kDesktopReply},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.completionFailures = 2; },
                  std::nullopt, 1, false},
        FaultCase{"sessionWillNotClose", kVersion, {kDesktopReply},
                  [](BridgeScript& s, FakeWorkspace&, FakeContext&) { s.invalidateThrows = true; },
                  kDesktopReply, 1, false}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST_F(HandlerTest, CancellationDuringAPauseGivesThe503Reply) {
  auto handler = makeHandler(30s);
  auto context = std::make_shared<FakeContext>(
      std::vector<json::value>{messageItem(R"({"route":"/capture","method":"POST","body":{}})")});
  handler.beginRequest(context);
  for (int i = 0; i < 2000 && workspace_.opened.empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  context->cancel();
  auto future = std::async([&] { return context->awaitReply(); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), unavailableReply());
  waitForTaskEnd();
  EXPECT_EQ(script_->sends, 1);
  EXPECT_EQ(context->completions(), 1);
}

TEST_F(HandlerTest, LaunchOpensOnlyTheDesktopApplicationEnclosingTheExtension) {
  auto handler = makeHandler();
  ASSERT_TRUE(launch(handler, true).ok());
  ASSERT_TRUE(launch(handler, false).ok());
  ASSERT_EQ(workspace_.opened.size(), 2u);
  EXPECT_TRUE(workspace_.opened[0].activates);
  EXPECT_FALSE(workspace_.opened[1].activates);

  // A workspace error comes back unchanged.
  workspace_.result = Error::system(EACCES);
  auto failed = launch(handler, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::get<Error>(failed.failure()), Error::system(EACCES));
  workspace_.opened.clear();

  struct Layout {
    const char* what;
    std::filesystem::path extension;
    std::optional<std::string> identifier;  // written into Plovane.app (nullopt: no Info.plist)
  };
  const std::vector<Layout> refused = {
      {"other application", appBundle_ / "Contents/PlugIns/PlovaneSafari.appex", "com.example.other"},
      {"no identifier", appBundle_ / "Contents/PlugIns/PlovaneSafari.appex", std::nullopt},
      {"not three levels in", appBundle_ / "Contents/PlovaneSafari.appex", "com.plovane.desktop"},
      {"not an .app", temp_.path() / "Plovane.bundle/Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop"},
      {"no bundle there", temp_.path() / "Gone.app/Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop"},
  };
  for (const auto& layout : refused) {
    std::filesystem::remove_all(appBundle_ / "Contents" / "Info.plist");
    if (layout.identifier) {
      ASSERT_TRUE(platform::writeInfoPlist(appBundle_, {{"CFBundleIdentifier", *layout.identifier}}));
      std::filesystem::create_directories(temp_.path() / "Plovane.bundle/Contents");
      ASSERT_TRUE(platform::writeInfoPlist(temp_.path() / "Plovane.bundle", {{"CFBundleIdentifier", *layout.identifier}}));
    }
    HandlerEnvironment environment;
    environment.pool = pool_.get_executor();
    environment.mainThread = main_.get_executor();
    environment.workspace = &workspace_;
    environment.extensionBundle = layout.extension;
    SafariWebExtensionHandler other(std::move(environment));
    EXPECT_EQ(launch(other, true).bridgeError(), SafariBridgeError::unavailable) << layout.what;
  }
  EXPECT_TRUE(workspace_.opened.empty());
}

}  // namespace
}  // namespace plovane::safari
