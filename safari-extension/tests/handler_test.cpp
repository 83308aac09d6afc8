/*
 * Drives SafariWebExtensionHandler from a message to its reply, with the bridge, pauses,
 * workspace, bundle reader and main queue replaced by fakes. A test scripts the fakes, begins a
 * request and blocks on the promise inside FakeContext while the handler works on a two-thread
 * pool and a separate main thread. The fixture owns those threads and the fakes and passes them in
 * through makeHandler(). The task may still run when the reply arrives, so counters are read after
 * the bridge's session is invalidated, if one was made. Events carries the wake-ups from the fakes
 * to the waiting test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "web_extension_handler.h"

namespace plovane::safari {

// Replies print as what they say.
void PrintTo(const ReplyRecord& reply, std::ostream* out) { *out << reply.status << " " << reply.body; }

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using platform::ExtensionContext;

// What the fakes record changes under; a test waits here for the event it needs to see.
class Events {
 public:
  // The change itself is made before this call and outside this mutex. Taking the mutex still
  // matters: a waiter that has just found its predicate false holds it until it sleeps, so the
  // notification cannot fall in between and be lost.
  void changed() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  // False when `happened` has not become true within a limit far beyond any expected wait.
  template <typename Predicate>
  bool waitUntil(Predicate happened) {
    // The predicate runs with this mutex held, so it must not call changed(). It may take the lock
    // of RecordingPauses, because record() drops that lock before it signals.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, happened);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A context that records its completions.
class FakeContext final : public ExtensionContext {
 public:
  explicit FakeContext(std::optional<std::string> message) : message_(std::move(message)) {}
  const std::optional<std::string>& message() const override {
    if (messageThrows) throw std::bad_alloc();
    return message_;
  }
  void completeRequest(std::string reply) override {
    // A failure is used up before anything is counted: with completionFailures at 1 the first call
    // throws and the second is delivered, at 2 both throw and completions_ stays 0.
    if (completionFailures > 0) {  // this completion did not happen
      --completionFailures;
      throw std::bad_alloc();
    }
    // A promise throws on a second value, so later completions are just counted, and the tests
    // catch them by that count. It rises before the value is set, so a test woken by the reply
    // reads at least 1.
    if (completions_++ == 0) {
      const auto record = json::parse(reply).as_object();
      EXPECT_EQ(record.size(), 2u) << reply;
      reply_.set_value(ReplyRecord{record.at("status").as_int64(), std::string(record.at("body").as_string())});
    }
  }
  void setCancellationHandler(std::function<void()> cancel) override {
    if (cancellationThrows) throw std::bad_alloc();
    cancel_ = std::move(cancel);
  }

  ReplyRecord awaitReply() {
    // A promise gives out its future once, so a context can be awaited once. The limit turns a
    // lost reply into a failed test instead of a hanging one.
    auto future = reply_.get_future();
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
  int completions() const { return completions_; }
  void cancel() { cancel_(); }

  // Faults: out of memory while the message is read, the cancellation registered, or the
  // next completions delivered.
  bool messageThrows = false;
  bool cancellationThrows = false;
  std::atomic<int> completionFailures{0};

 private:
  std::optional<std::string> message_;
  std::atomic<int> completions_{0};
  std::promise<ReplyRecord> reply_;
  std::function<void()> cancel_;
};

// The desktop application as the bridge sees it: a scripted answer per attempt.
struct BridgeScript {
  explicit BridgeScript(Events& e) : events(e) {}
  Events& events;
  std::vector<Result<ReplyRecord>> answers;  // later attempts fail
  bool makeThrows = false;        // the bridge cannot be made (no memory)
  int sendThrows = -1;            // the attempt with this index throws
  bool invalidateThrows = false;
  std::function<bool()> onPool;  // whether the calling thread is one of the pool's
  // Raised after makeThrows has been checked, so 0 means that there is no session whose end could
  // be waited for.
  std::atomic<int> bridgesMade{0};
  std::atomic<int> sends{0};
  std::atomic<int> sendsOffPool{0};
  std::atomic<bool> invalidated{false};
};

class ScriptedBridge final : public Bridge {
 public:
  explicit ScriptedBridge(std::shared_ptr<BridgeScript> script) : script_(std::move(script)) {}
  asio::awaitable<Result<ReplyRecord>> send(const SafariBridgeRequest&) override {
    if (script_->onPool && !script_->onPool()) ++script_->sendsOffPool;
    // The attempt's index counts from 0. With sendThrows at 2 and two refused answers, attempts 0
    // and 1 take the answers, attempt 2 throws, and sends still ends at 3.
    auto index = static_cast<std::size_t>(script_->sends++);
    if (static_cast<int>(index) == script_->sendThrows) throw std::bad_alloc();
    if (index < script_->answers.size()) co_return script_->answers[index];
    co_return Error::system(ECONNREFUSED);
  }
  void finishTasksAndInvalidate() override {
    // The flag goes up before the signal so that the woken test sees it, and before the throw so
    // that a session that fails to close still marks the end of the task.
    script_->invalidated = true;
    script_->events.changed();
    if (script_->invalidateThrows) throw std::runtime_error("session");
  }

 private:
  std::shared_ptr<BridgeScript> script_;
};

// Makes scripted bridges from the script in force when the message's task starts.
class ScriptedBridges final : public BridgeFactory {
 public:
  explicit ScriptedBridges(const std::shared_ptr<BridgeScript>& script) : script_(script) {}
  std::unique_ptr<Bridge> makeBridge() override {
    std::shared_ptr<BridgeScript> script = script_;
    if (script->makeThrows) throw std::bad_alloc();
    ++script->bridgesMade;
    return std::make_unique<ScriptedBridge>(script);
  }

 private:
  // A reference to the fixture's pointer, not a copy: when a test puts a new script in place, the
  // next bridge follows it. A bridge holds a share of its own and so keeps its old script alive.
  const std::shared_ptr<BridgeScript>& script_;
};

// Pauses that take no time: each is recorded, and either ends at once or, when `hold` is set,
// only when it is cancelled.
class RecordingPauses final : public PauseTimers {
 public:
  explicit RecordingPauses(Events& events) : events_(events) {}

  std::unique_ptr<PauseTimer> makeTimer(const asio::any_io_executor& executor) override {
    return std::make_unique<Timer>(*this, executor);
  }
  std::vector<std::chrono::nanoseconds> durations() {
    std::lock_guard lock(mutex_);
    return durations_;
  }
  int cancelledDuringPause() {
    std::lock_guard lock(mutex_);
    return cancelledDuringPause_;
  }

  std::atomic<bool> hold{false};

 private:
  class Timer final : public PauseTimer {
   public:
    Timer(RecordingPauses& owner, const asio::any_io_executor& executor) : owner_(owner), timer_(executor) {}
    asio::awaitable<void> pause(std::chrono::nanoseconds duration) override {
      // With as_tuple the error code comes back as a value, so a cancelled wait resumes pause()
      // normally instead of throwing operation_aborted.
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [this, duration](auto handler) {
            // One lock covers the look at cancelled_ and the start of the wait, so a cancel() from
            // another thread comes wholly before or wholly after. Before, the pause ends at once
            // even under hold; after, timer_.cancel() finds the wait pending. A cancellation in
            // between would be lost, and a held pause would not end.
            std::lock_guard lock(mutex_);
            const bool held = owner_.hold && !cancelled_;
            // An expiry in the distant past completes the wait as soon as it starts, yet through
            // the executor and not inside async_wait, so the code after the co_await does not run
            // under the lock held here.
            timer_.expires_at(held ? asio::steady_timer::time_point::max() : asio::steady_timer::time_point::min());
            pausing_ = true;
            timer_.async_wait(std::move(handler));
            owner_.record(duration);  // once recorded, a cancellation finds the pause under way
          },
          token);
      // The wait may complete on another pool thread before the lambda above has released the
      // lock; this line then waits for it.
      std::lock_guard lock(mutex_);
      pausing_ = false;
    }
    // From any thread, as the real timer's.
    void cancel() override {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // A cancellation before or after a pause is not counted. cancelled_ stays set, so later
      // pauses of this timer are not held.
      if (pausing_) owner_.recordCancel();
      timer_.cancel();
    }

   private:
    RecordingPauses& owner_;
    std::mutex mutex_;
    asio::steady_timer timer_;
    bool pausing_ = false;
    bool cancelled_ = false;
  };

  void record(std::chrono::nanoseconds duration) {
    {
      std::lock_guard lock(mutex_);
      durations_.push_back(duration);
    }
    // Signalled after the lock is released: a waiter in Events holds its own mutex while its
    // predicate calls durations(), and signalling under this lock could deadlock with it.
    events_.changed();
  }
  void recordCancel() {
    std::lock_guard lock(mutex_);
    ++cancelledDuringPause_;
  }

  Events& events_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> durations_;
  int cancelledDuringPause_ = 0;
};

// Bundle identifiers by path; records every path it is asked about.
class FakeBundles final : public platform::BundleReader {
 public:
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) override {
    asked.push_back(bundle);
    // Paths compare element by element without resolving dot-dot, so one that was not normalised
    // misses its entry. An unknown path and a known bundle without an identifier both come out as
    // nullopt.
    auto found = identifiers.find(bundle);
    if (found == identifiers.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::filesystem::path, std::optional<std::string>> identifiers;
  std::vector<std::filesystem::path> asked;  // the main thread only
};

// Records each start and answers it: at once on the caller's thread, or, with
// `answerFromOwnThread`, later from a thread of its own, as the platform's workspace does.
class FakeWorkspace final : public platform::Workspace {
 public:
  ~FakeWorkspace() override {
    for (std::thread& thread : answering_) thread.join();
  }
  void openApplication(const std::filesystem::path& application, const platform::OpenConfiguration& configuration,
                       std::function<void(Status)> completion) override {
    // Recorded before the throw, so a start that fails that way still counts as one call.
    opened.push_back({application, configuration.activates, std::this_thread::get_id()});
    if (throws) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (!answerFromOwnThread) return completion(result);
    answering_.emplace_back([completion = std::move(completion), status = result] { completion(status); });
  }
  struct Call {
    std::filesystem::path application;
    bool activates;
    std::thread::id thread;
  };
  std::vector<Call> opened;  // the main thread only
  Status result;
  bool throws = false;  // the start throws: its thread cannot start
  bool answerFromOwnThread = false;

 private:
  std::vector<std::thread> answering_;
};

std::optional<std::string> messageText(const char* message) { return std::string(message); }

// The fixture's main thread as the handler's main queue.
class MainThreadQueue final : public platform::MainQueue {
 public:
  explicit MainThreadQueue(asio::io_context& main) : main_(main) {}
  void async(platform::DispatchBlock block) override { asio::post(main_, std::move(block)); }

 private:
  asio::io_context& main_;
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    script_->onPool = [executor = pool_.get_executor()] { return executor.running_in_this_thread(); };
    // Started in the constructor's body, when the members it uses exist. work_ keeps run() from
    // returning while the queue is empty. An exception that left a queued block would escape this
    // thread and end the program.
    mainThread_ = std::thread([this] { main_.run(); });
    mainId_ = mainThread_.get_id();
    bundles_.identifiers[appBundle_] = "com.plovane.desktop";
  }
  ~HandlerTest() override {
    // Without the guard run() returns once its queue is empty; with it the join below would not
    // end. The pool is joined afterwards, so what the last main-thread blocks post to it still
    // runs.
    work_.reset();
    mainThread_.join();
    pool_.join();
  }

  SafariWebExtensionHandler makeHandler(const std::filesystem::path& extensionBundle) {
    HandlerServices services{[this] { return asio::any_io_executor(pool_.get_executor()); }, mainQueue_, bridges_,
                             pauses_, workspace_, bundles_};
    return SafariWebExtensionHandler(services, extensionBundle);
  }
  SafariWebExtensionHandler makeHandler() { return makeHandler(extensionBundle_); }

  // Runs a message through a fresh handler; waits until its task has ended.
  ReplyRecord handle(std::optional<std::string> message) {
    auto handler = makeHandler();
    auto context = std::make_shared<FakeContext>(std::move(message));
    handler.beginRequest(context);
    ReplyRecord reply = context->awaitReply();
    waitForTaskEnd();
    EXPECT_EQ(context->completions(), 1);
    return reply;
  }

  // A task that made a bridge ends by closing its session.
  void waitForTaskEnd() {
    // Without a bridge no session will close, and waiting would run into the limit. The flag is
    // not lowered again, so a second message with a bridge under the same script would seem
    // finished at once.
    if (script_->bridgesMade == 0) return;
    EXPECT_TRUE(events_.waitUntil([&] { return script_->invalidated.load(); }))
        << "the session is invalidated after the reply";
  }

  // launchContainingApp on the main thread, waited for.
  Status launch(SafariWebExtensionHandler& handler, bool activates) {
    // The posted block may be over before the status comes, so the completion shares the promise.
    // The handler can be captured by reference because launch() blocks until the status is there.
    auto done = std::make_shared<std::promise<Status>>();
    asio::post(main_, [&handler, activates, done] {
      handler.launchContainingApp(activates, [done](Status status) { done->set_value(std::move(status)); });
    });
    return done->get_future().get();
  }

  // The layout the extension is delivered in.
  const std::filesystem::path appBundle_ = "/Users/u/Applications/Plovane.app";
  const std::filesystem::path extensionBundle_ = appBundle_ / "Contents" / "PlugIns" / "PlovaneSafari.appex";
  asio::thread_pool pool_{2};
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{main_.get_executor()};
  MainThreadQueue mainQueue_{main_};
  std::thread mainThread_;
  std::thread::id mainId_;
  Events events_;
  std::shared_ptr<BridgeScript> script_ = std::make_shared<BridgeScript>(events_);
  ScriptedBridges bridges_{script_};
  RecordingPauses pauses_{events_};
  FakeWorkspace workspace_;
  FakeBundles bundles_;
};

const ReplyRecord kDesktopReply{200, R"({"ok":true})"};

TEST_F(HandlerTest, InvalidMessagesGetThe400ReplyAndNoBridge) {
  // The runtime hands over no message when the request carries none in its first item.
  const std::vector<std::optional<std::string>> cases = {
      std::nullopt,
      "[1,2]",
      R"("text")",
      "null",
      R"({"route":"/capture","method":"GET"})",  // breaks the route policy
      R"({"route":"/version","method":"GET","deep":)" + std::string(kMaxMessageDepth, '[') +
          std::string(kMaxMessageDepth, ']') + "}",  // nested past what is read
  };
  for (const auto& message : cases) {
    EXPECT_EQ(handle(message), invalidRequestReply()) << message.value_or("(none)").substr(0, 60);
  }
  EXPECT_EQ(script_->bridgesMade, 0);
  EXPECT_TRUE(workspace_.opened.empty());
  EXPECT_TRUE(bundles_.asked.empty());
}

struct LaunchCase {
  const char* name;
  const char* route;
  std::vector<Result<ReplyRecord>> answers;
  Status start;
  ReplyRecord expected;
  int sends;
  std::optional<bool> opened;  // activation flag of the start, if any
  bool answerFromWorkspaceThread = false;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class HandlerLaunch : public HandlerTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(HandlerLaunch, RepliesOnceAfterTheRightAttempts) {
  const LaunchCase& c = GetParam();
  script_->answers = c.answers;
  workspace_.result = c.start;
  workspace_.answerFromOwnThread = c.answerFromWorkspaceThread;
  // The fragments give {"route":"/version","method":"GET"} for that route, and a POST with an
  // empty object as its body for the others.
  std::string message = std::string(R"({"route":")") + c.route + R"(","method":)" +
                        (std::string_view(c.route) == "/version" ? R"("GET"})" : R"("POST","body":{}})");
  EXPECT_EQ(handle(message), c.expected);
  EXPECT_EQ(script_->sends, c.sends);
  EXPECT_EQ(script_->sendsOffPool, 0) << "every attempt runs on the pool, whatever thread the start answered on";
  // Asks whether a value is present, not what it is: captureThirdAttempt holds false and still
  // expects one start.
  if (c.opened) {
    ASSERT_EQ(workspace_.opened.size(), 1u);
    EXPECT_EQ(workspace_.opened[0].activates, *c.opened);
    EXPECT_EQ(workspace_.opened[0].application, appBundle_);
    EXPECT_EQ(workspace_.opened[0].thread, mainId_);
  } else {
    EXPECT_TRUE(workspace_.opened.empty());
  }
  // Every attempt after the start waits half a second first; a refused start or a route
  // without a start never waits.
  const bool started = c.opened && c.start.ok();
  // The first attempt comes before the start and has no pause, hence one less than the sends: 17
  // sends give 16 pauses of 500 ms, 8 seconds that are recorded but not waited.
  const std::size_t pauses = started ? static_cast<std::size_t>(c.sends - 1) : 0;
  EXPECT_EQ(pauses_.durations(), std::vector<std::chrono::nanoseconds>(pauses, 500ms));
}

const Result<ReplyRecord> kRefused = Error::system(ECONNREFUSED);
const Result<ReplyRecord> kUnusable = bridgeFailure(SafariBridgeError::unavailable);

// An empty start is a success, and empty answers leave the attempts refused. In
// captureThirdAttempt the first attempt fails, the application is started, two more are refused
// and the fourth, the third after the start, gets the reply. The 401 case shows a desktop answer
// passed on unchanged, without a start.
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
        LaunchCase{"neverAnswers", "/open", {}, {}, unavailableReply(), 17, true},
        LaunchCase{"startAnsweredFromTheWorkspaceThread", "/capture", {kRefused, kDesktopReply}, {}, kDesktopReply,
                   2, false, true},
        LaunchCase{"startFailureFromTheWorkspaceThread", "/open", {kRefused}, Error::system(ENOEXEC),
                   unavailableReply(), 1, true, true}),
    [](const auto& entry) { return std::string(entry.param.name); });

struct FaultCase {
  const char* name;
  const char* message;
  std::vector<Result<ReplyRecord>> answers;
  void (*fault)(BridgeScript&, FakeWorkspace&, FakeContext&);
  std::optional<ReplyRecord> expected;  // nullopt: no completion could be delivered
  int sends;
  bool started;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class HandlerFault : public HandlerTest, public ::testing::WithParamInterface<FaultCase> {};

// Whatever throws while a message is handled, the message is completed once, with the 503 reply
// unless its own reply went out, the session is closed, and the handler's threads go on.
TEST_P(HandlerFault, EndsInExactlyOneCompletion) {
  const FaultCase& c = GetParam();
  script_->answers = c.answers;
  auto handler = makeHandler();
  auto context = std::make_shared<FakeContext>(messageText(c.message));
  c.fault(*script_, workspace_, *context);
  handler.beginRequest(context);
  if (c.expected) {
    EXPECT_EQ(context->awaitReply(), *c.expected);
  } else {  // nothing to wait for but the task's end
    // With both completions failing there is no reply to await, and the closing of the session is
    // the sign that the task ended.
    ASSERT_TRUE(events_.waitUntil([&] { return script_->invalidated.load(); }));
  }
  waitForTaskEnd();
  EXPECT_EQ(context->completions(), c.expected ? 1 : 0);
  EXPECT_EQ(script_->sends, c.sends);
  EXPECT_EQ(workspace_.opened.size(), c.started ? 1u : 0u);

  // The pool and the main thread still serve the next message.
  script_ = std::make_shared<BridgeScript>(events_);
  // The new script has its counters and its invalidated flag clear, which waitForTaskEnd() needs,
  // and no thread check. A workspace set to throw stays that way, but /version is answered at the
  // first attempt and starts nothing.
  script_->answers = {kDesktopReply};
  EXPECT_EQ(handle(R"({"route":"/version","method":"GET"})"), kDesktopReply);
}

const char* const kVersion = R"({"route":"/version","method":"GET"})";
const char* const kCapture = R"({"route":"/capture","method":"POST","body":{}})";
const char* const kOpen = R"({"route":"/open","method":"POST","body":{}})";

// With completionFailures at 1 the first reply, 400 or the desktop's, fails and the 503 reply
// after it gets through; at 2 both fail. An attempt that throws ends the message:
// firstAttemptThrows expects no start, although a refused /capture would lead to one. startThrows
// counts as started because the fake records the call first.
INSTANTIATE_TEST_SUITE_P(
    Throws, HandlerFault,
    ::testing::Values(
        FaultCase{"messageCannotBeRead", kVersion, {kDesktopReply},
                  [](BridgeScript&, FakeWorkspace&, FakeContext& c) { c.messageThrows = true; },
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

// The script has no answers, so the first attempt is refused, the start succeeds and the first
// pause begins. The cancellation has to end both that pause and the series: no second pause or
// attempt may follow.
TEST_F(HandlerTest, CancellationDuringAPauseGivesThe503Reply) {
  // Pauses that never end on their own: only the cancellation can end this one.
  pauses_.hold = true;
  auto handler = makeHandler();
  auto context = std::make_shared<FakeContext>(
      messageText(R"({"route":"/capture","method":"POST","body":{}})"));
  handler.beginRequest(context);
  // Waiting for the recorded pause fixes the order; cancelling straight after beginRequest could
  // come too early and leave the interruption untested.
  ASSERT_TRUE(events_.waitUntil([&] { return !pauses_.durations().empty(); })) << "no pause began";
  context->cancel();
  EXPECT_EQ(context->awaitReply(), unavailableReply());
  waitForTaskEnd();
  EXPECT_EQ(pauses_.cancelledDuringPause(), 1) << "the cancellation arrived during the pause";
  EXPECT_EQ(pauses_.durations().size(), 1u);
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
  EXPECT_EQ(failed.error(), Error::system(EACCES));
  // Without this reset the accepted layouts below would fail with EACCES.
  workspace_.result = Status::success();

  // The asked field tells two refusals apart: a path of the wrong shape is turned down before the
  // bundle is read, a wrong or absent identifier after it.
  struct Layout {
    const char* what;
    std::filesystem::path extension;
    std::optional<std::string> identifier;  // what Plovane.app says it is
    bool asked;                             // whether the bundle was read at all
    bool opened;
  };
  const std::filesystem::path plugIns = appBundle_ / "Contents/PlugIns";
  // Two paths need normalising before three steps up lead to Plovane.app. Taken literally, the
  // trailing separator uses up the first step and the third ends at Contents; with Other/.. the
  // third ends at Contents/PlugIns. The layout without PlugIns ends at /Users/u/Applications,
  // which is not an .app.
  const std::vector<Layout> layouts = {
      {"delivered layout", plugIns / "PlovaneSafari.appex", "com.plovane.desktop", true, true},
      {"trailing separator", plugIns / "PlovaneSafari.appex/", "com.plovane.desktop", true, true},
      {"dot-dot steps", plugIns / "Other/../PlovaneSafari.appex", "com.plovane.desktop", true, true},
      {"other application", plugIns / "PlovaneSafari.appex", "com.example.other", true, false},
      {"no identifier", plugIns / "PlovaneSafari.appex", std::nullopt, true, false},
      {"not three levels in", appBundle_ / "Contents/PlovaneSafari.appex", "com.plovane.desktop", false, false},
      {"not an .app", "/Users/u/Plovane.bundle/Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop", false,
       false},
      {"no bundle there", "/Users/u/Gone.app/Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop", true,
       false},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    // The layouts share the fakes, so without the clearing below the calls of earlier layouts
    // would be counted too.
    bundles_.identifiers[appBundle_] = layout.identifier;
    bundles_.asked.clear();
    workspace_.opened.clear();
    auto other = makeHandler(layout.extension);
    auto status = launch(other, true);
    EXPECT_EQ(status.ok(), layout.opened);
    if (!status.ok()) {
      EXPECT_EQ(bridgeErrorOf(status.error()), SafariBridgeError::unavailable);
    }
    EXPECT_EQ(bundles_.asked.size(), layout.asked ? 1u : 0u);
    ASSERT_EQ(workspace_.opened.size(), layout.opened ? 1u : 0u);
    if (layout.opened) {
      EXPECT_EQ(workspace_.opened[0].application, appBundle_);
    }
  }
}

}  // namespace
}  // namespace plovane::safari
