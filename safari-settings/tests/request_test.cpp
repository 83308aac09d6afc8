// The module's native side against a fake Node-API and fake services: what it asks of Node
// and in which order, and the paths that node itself cannot be made to take (a thread-safe
// function that cannot be created, a call refused while the environment closes). Records
// that leak on these paths show up under the valgrind and sanitizer runs of this binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "failing_allocation.h"
#include "safari_settings.h"

namespace plovane::safari_settings {

namespace {

namespace fs = std::filesystem;

using plovane::testing::failingAllocation;
// The real Node-API functions are C: they report failures as statuses and never throw.
using InNodeApi = plovane::testing::NoFailingAllocation;

// One struct plays every kind of napi_value: the handle the module gets is just the address of a
// FakeValue, and kind tells which of the fields mean anything. A promise is its own deferred too,
// so settling the deferred shows up on the promise the test holds.
struct FakeValue {
  enum class Kind { boolean, object, string, promise, function } kind = Kind::object;
  bool boolean = false;
  std::string text;
  std::vector<std::pair<std::string, FakeValue*>> properties;  // in the order they were set
  FakeValue* resolvedWith = nullptr;                           // promises
  // Counted rather than flagged, because a second settling would only overwrite resolvedWith and
  // go unnoticed; a count of 2 makes it visible.
  int resolutions = 0;
  napi_callback callback = nullptr;                            // functions
  void* data = nullptr;
  napi_finalize finalize = nullptr;                            // added finalizer, until it ran
  void* finalizeData = nullptr;
};

// What createThreadsafeFunction was given, plus what happened to the function since. Nothing here
// runs by itself: a test plays Node's event loop by calling callJs on a queued record and finalize
// on finalizeData, in the order its case is about.
struct FakeFunction {
  napi_value func, resource;
  std::string resourceName;
  size_t maxQueueSize, initialThreadCount;
  void* finalizeData;
  napi_finalize finalize;
  void* context;
  napi_threadsafe_function_call_js callJs;
  // Records from accepted calls, held as bare pointers. Complete frees a record, so a test has to
  // pass each queued one to callJs exactly once: leaving it out leaks the record, and doing it
  // twice frees it twice.
  std::vector<void*> queued;
  // One shared list for calls, releases and unrefs, so that their relative order can be checked:
  // the release has to come after the call.
  std::vector<std::string> events;
};

// Everything the fake Node and the fake services saw, and the faults they are told to inject.
struct Fakes {
  // Deques, here and for the functions, because emplace_back on a deque leaves existing elements
  // where they are. The module and the tests keep addresses of these elements, which a growing
  // vector would invalidate.
  std::deque<FakeValue> values;
  std::deque<FakeFunction> functions;
  // Descriptors are copied, since the arrays passed in are locals of RegisterModule and offerLetGo
  // and are gone when those return.
  std::vector<std::vector<napi_property_descriptor>> definitions;
  // Each flag makes one fake Node-API call return a failure status; the exception pointers further
  // down are for the services, which fail by throwing.
  bool failPromise = false, failFunction = false, refuseCall = false, failDefine = false,
       failLetGo = false;

  std::optional<platform::MainBundle> bundle;
  platform::LaunchServicesStatus registerStatus = platform::LaunchServicesStatus::noError;
  std::vector<std::pair<fs::path, bool>> registrations;
  // Each block holds a reference to its call's forwarder, so a forwarder lives at least until its
  // block is dropped with the Fakes. Blocks are not removed when run: within one case, index n
  // belongs to the n-th Request that got as far as queueing.
  std::vector<platform::DispatchBlock> blocks;
  std::vector<std::string> safariCalls;
  std::vector<platform::ShowPreferencesHandler> showHandlers;
  std::vector<platform::ExtensionStateHandler> stateHandlers;

  // Thrown by the service of that name instead of doing its work.
  std::exception_ptr bundleThrows, registerThrows, dispatchThrows, safariThrows;
  // A queue that took the block and still threw: the caller sees a failure although the block may
  // run later.
  bool dispatchQueuesThenThrows = false;
};
// All state of the fakes sits behind this pointer, so the service objects themselves can be static
// and stateless, and a case starts afresh by replacing what it points to.
Fakes* fakes = nullptr;

// Only the address matters: it gives an environment handle that is not null and is never
// dereferenced. Complete treats a null environment as one being torn down, so the live cases need
// something else.
int envTag;
const napi_env kEnv = reinterpret_cast<napi_env>(&envTag);

napi_value asValue(FakeValue* value) { return reinterpret_cast<napi_value>(value); }
FakeValue* fromValue(napi_value value) { return reinterpret_cast<FakeValue*>(value); }
// The deque owns the value; the pointer is good until TearDown deletes the Fakes.
FakeValue* newValue(FakeValue::Kind kind) {
  FakeValue& made = fakes->values.emplace_back();
  made.kind = kind;
  return &made;
}

// Node as the module sees it: records definitions, values and thread-safe functions, and
// fails where a test tells it to.
class FakeNode final : public NodeApiFunctions {
 public:
  napi_status defineProperties(napi_env, napi_value object, size_t count,
                               const napi_property_descriptor* properties) const noexcept override {
    // Recording allocates, and this method is noexcept: an injected bad_alloc here would end the
    // test program. The guard also keeps the fake's own allocations out of the count, so the
    // sweeps hit allocations outside the Node-API fake.
    const InNodeApi inNode;
    // Recorded before the fault is looked at, so a refused definition can still be examined.
    fakes->definitions.emplace_back(properties, properties + count);
    if (fakes->failDefine) return napi_object_expected;
    // Only descriptors that carry a value become properties. Method descriptors have a null value
    // and are seen through definitions alone.
    for (size_t i = 0; i < count; ++i)
      if (properties[i].value && object)
        fromValue(object)->properties.emplace_back(properties[i].utf8name, fromValue(properties[i].value));
    return napi_ok;
  }
  napi_status createFunction(napi_env, const char* name, size_t length, napi_callback callback,
                             void* data, napi_value* result) const noexcept override {
    const InNodeApi inNode;
    // Returns before the data is stored, so offerLetGo still owns its target and frees it on the
    // way out.
    if (fakes->failLetGo) return napi_generic_failure;
    FakeValue* made = newValue(FakeValue::Kind::function);
    made->text = length == NAPI_AUTO_LENGTH ? std::string(name) : std::string(name, length);
    made->callback = callback;
    made->data = data;
    *result = asValue(made);
    return napi_ok;
  }
  // The tests call a function with its data as the callback information.
  napi_status getCallbackData(napi_env, napi_callback_info info, void** data) const noexcept override {
    *data = reinterpret_cast<void*>(info);
    return napi_ok;
  }
  napi_status addFinalizer(napi_env, napi_value object, void* data, napi_finalize finalize,
                           void*, napi_ref*) const noexcept override {
    // Keeps one finalizer per value. Only two fields are assigned, nothing is allocated, so no
    // guard is needed here.
    fromValue(object)->finalize = finalize;
    fromValue(object)->finalizeData = data;
    return napi_ok;
  }
  napi_status unrefThreadsafeFunction(napi_env,
                                      napi_threadsafe_function function) const noexcept override {
    const InNodeApi inNode;
    reinterpret_cast<FakeFunction*>(function)->events.push_back("unref");
    return napi_ok;
  }
  napi_status getBoolean(napi_env, bool value, napi_value* result) const noexcept override {
    const InNodeApi inNode;
    FakeValue* made = newValue(FakeValue::Kind::boolean);
    made->boolean = value;
    *result = asValue(made);
    return napi_ok;
  }
  napi_status createObject(napi_env, napi_value* result) const noexcept override {
    const InNodeApi inNode;
    *result = asValue(newValue(FakeValue::Kind::object));
    return napi_ok;
  }
  napi_status setNamedProperty(napi_env, napi_value object, const char* name,
                               napi_value value) const noexcept override {
    const InNodeApi inNode;
    fromValue(object)->properties.emplace_back(name, fromValue(value));
    return napi_ok;
  }
  napi_status createPromise(napi_env, napi_deferred* deferred,
                            napi_value* promise) const noexcept override {
    const InNodeApi inNode;
    // The outputs stay untouched, and no value is made that a later check could mistake for a
    // promise.
    if (fakes->failPromise) return napi_pending_exception;
    // The same element goes out as deferred and as promise, which is how resolveDeferred finds the
    // promise with nothing but a cast.
    FakeValue* made = newValue(FakeValue::Kind::promise);
    *deferred = reinterpret_cast<napi_deferred>(made);
    *promise = asValue(made);
    return napi_ok;
  }
  napi_status resolveDeferred(napi_env, napi_deferred deferred,
                              napi_value value) const noexcept override {
    const InNodeApi inNode;
    auto* promise = reinterpret_cast<FakeValue*>(deferred);
    promise->resolvedWith = fromValue(value);
    ++promise->resolutions;
    return napi_ok;
  }
  napi_status createStringUtf8(napi_env, const char* text, size_t length,
                               napi_value* result) const noexcept override {
    const InNodeApi inNode;
    FakeValue* made = newValue(FakeValue::Kind::string);
    made->text = length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length);
    *result = asValue(made);
    return napi_ok;
  }
  napi_status createThreadsafeFunction(napi_env, napi_value func, napi_value resource,
                                       napi_value name, size_t maxQueueSize,
                                       size_t initialThreadCount, void* finalizeData,
                                       napi_finalize finalize, void* context,
                                       napi_threadsafe_function_call_js callJs,
                                       napi_threadsafe_function* result) const noexcept override {
    const InNodeApi inNode;
    // Fails before anything is recorded: functions stays empty and the finalizer data is not kept,
    // so it still belongs to Request.
    if (fakes->failFunction) return napi_generic_failure;
    FakeFunction& made = fakes->functions.emplace_back(FakeFunction{func,
                                                                    resource,
                                                                    fromValue(name)->text,
                                                                    maxQueueSize,
                                                                    initialThreadCount,
                                                                    finalizeData,
                                                                    finalize,
                                                                    context,
                                                                    callJs,
                                                                    {},
                                                                    {}});
    *result = reinterpret_cast<napi_threadsafe_function>(&made);
    return napi_ok;
  }
  napi_status callThreadsafeFunction(
      napi_threadsafe_function function, void* data,
      napi_threadsafe_function_call_mode mode) const noexcept override {
    const InNodeApi inNode;
    auto* target = reinterpret_cast<FakeFunction*>(function);
    // The attempt is noted even when it is refused below, so a refused call shows as an event with
    // an empty queue.
    target->events.push_back(mode == napi_tsfn_nonblocking ? "call nonblocking" : "call blocking");
    if (fakes->refuseCall) return napi_closing;
    target->queued.push_back(data);
    return napi_ok;
  }
  napi_status releaseThreadsafeFunction(
      napi_threadsafe_function function,
      napi_threadsafe_function_release_mode mode) const noexcept override {
    const InNodeApi inNode;
    // Only notes the release. Destroying the function is left to the test, which can then choose
    // what happens between release and finalize.
    reinterpret_cast<FakeFunction*>(function)->events.push_back(
        mode == napi_tsfn_release ? "release" : "abort");
    return napi_ok;
  }
};

// A null pointer means no fault. Rethrowing does not use the pointer up, so one exception can
// serve several cases.
void throwIfTold(const std::exception_ptr& fault) {
  if (fault) std::rethrow_exception(fault);
}

class FakeMainBundle final : public platform::MainBundleLookup {
 public:
  std::optional<platform::MainBundle> mainBundle() override {
    throwIfTold(fakes->bundleThrows);
    return fakes->bundle;
  }
};

class FakeLaunchServices final : public platform::LaunchServices {
 public:
  platform::LaunchServicesStatus registerURL(const fs::path& bundle, bool inUpdate) override {
    // Throws before recording, so registrations lists only the calls that returned a status.
    throwIfTold(fakes->registerThrows);
    fakes->registrations.emplace_back(bundle, inUpdate);
    return fakes->registerStatus;
  }
};

// Keeps the blocks for the test to run, as a main queue that has not got to them yet.
class FakeMainQueue final : public platform::MainQueue {
 public:
  void async(platform::DispatchBlock block) override {
    // The block is stored first and the exception comes after, which leaves Request cleaning up
    // while a live block still refers to the forwarder.
    if (fakes->dispatchQueuesThenThrows) {
      fakes->blocks.push_back(std::move(block));
      throw std::bad_alloc();
    }
    throwIfTold(fakes->dispatchThrows);
    fakes->blocks.push_back(std::move(block));
  }
};

// Keeps the handlers for the test to call, as Safari before it answers.
class FakeSafari final : public platform::Safari {
 public:
  void showPreferencesForExtension(const std::string& identifier,
                                   platform::ShowPreferencesHandler handler) override {
    // Throws before the call is recorded or the handler kept: an empty safariCalls then means that
    // Safari never took the question.
    throwIfTold(fakes->safariThrows);
    fakes->safariCalls.push_back("showPreferences " + identifier);
    fakes->showHandlers.push_back(std::move(handler));
  }
  void getStateOfSafariExtension(const std::string& identifier,
                                 platform::ExtensionStateHandler handler) override {
    throwIfTold(fakes->safariThrows);
    fakes->safariCalls.push_back("getState " + identifier);
    fakes->stateHandlers.push_back(std::move(handler));
  }
};

// The fakes write what they see into `fakes`, made afresh for every case.
const Services& fakeServices() {
  // Static because UseServices stores the address of the Services, not a copy, and that object
  // refers to the others. They have to outlive every case, whereas the state behind fakes does
  // not.
  static FakeNode node;
  static FakeMainBundle mainBundle;
  static FakeLaunchServices launchServices;
  static FakeMainQueue mainQueue;
  static FakeSafari safari;
  static const Services services{node, mainBundle, launchServices, mainQueue, safari};
  return services;
}

class RequestTest : public ::testing::Test {
 protected:
  // Also called by hand from the tests that loop over cases, so it has to leave a complete fresh
  // state each time. Faults must be set after it, as it replaces the Fakes that hold them.
  void SetUp() override {
    fakes = new Fakes();
    UseServices(fakeServices());
  }
  void TearDown() override {
    // Node collects every function it made, running what was added to finalize it.
    for (FakeValue& value : fakes->values)
      if (value.finalize) std::exchange(value.finalize, nullptr)(kEnv, value.finalizeData, nullptr);
    // Dropping the blocks and handlers releases the last references to the forwarders. This comes
    // after the loop above, since the values it walks and their finalizer data belong to the same
    // Fakes.
    delete fakes;
    fakes = nullptr;
  }
};

// Safari's answer, delivered from a thread of its own as Safari would.
void answer(bool show, std::optional<bool> state, bool error) {
  // Joining before returning lets the lambda capture by reference and makes everything the answer
  // wrote visible to the checks that follow.
  std::thread([&] {
    std::optional<Error> failure;
    if (error) failure = Error::fixed("refused");
    if (show) {
      // Takes the first handler only. A case that makes several calls of the same kind has to
      // clear the list in between, or it would answer the earlier call again.
      fakes->showHandlers.at(0)(failure);
    } else {
      std::optional<platform::SafariExtensionState> answered;
      // With no state given, the handler gets an empty optional: Safari answered without saying
      // whether the extension is enabled.
      if (state) answered = platform::SafariExtensionState{*state};
      fakes->stateHandlers.at(0)(answered, failure);
    }
  }).join();
}

// Follows one answer all the way: main queue block, Safari's handler, forwarder, thread-safe
// function, Complete. In the table ok is simply "no error", while enabled is the given state or
// false. For state true with an error, that makes ok false and enabled true; for show, enabled is
// false whatever happens.
TEST_F(RequestTest, SafariAnswerSettlesThePromiseThroughTheThreadSafeFunction) {
  struct Case {
    bool show;
    std::optional<bool> state;
    bool error;
    bool ok, enabled;
  };
  const Case cases[] = {
      {false, true, false, true, true},     {false, false, false, true, false},
      {false, std::nullopt, false, true, false},
      {false, std::nullopt, true, false, false},
      {false, true, true, false, true},  // the state that came with the error still counts
      {true, std::nullopt, false, true, false},
      {true, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "show " << c.show << " state " << c.state.value_or(-1)
                                      << " error " << c.error);
    // Fresh Fakes for every row, so that front(), at(0) and the counts speak of this row alone.
    // The framework has already called SetUp once and will call TearDown once more, hence this
    // order.
    TearDown();
    SetUp();
    FakeValue* promise = fromValue(Request(kEnv, c.show));
    ASSERT_NE(promise, nullptr);
    ASSERT_EQ(fakes->functions.size(), 1u);
    const FakeFunction& function = fakes->functions.front();
    // No JavaScript function is attached: Complete does all the work itself, by settling the
    // promise.
    EXPECT_EQ(function.func, nullptr);
    EXPECT_EQ(function.resource, nullptr);
    EXPECT_EQ(function.resourceName, "PlovaneSafariSettings");
    // One call ever goes through the function, so one slot suffices; and with a thread count of
    // one, the forwarder's single release gives it up.
    EXPECT_EQ(function.maxQueueSize, 1u);
    EXPECT_EQ(function.initialThreadCount, 1u);
    EXPECT_EQ(function.context, nullptr);
    EXPECT_EQ(function.callJs, &Complete);
    ASSERT_NE(function.finalize, nullptr);

    // Nothing reaches Safari inside the JavaScript call; the main queue issues it later.
    ASSERT_EQ(fakes->blocks.size(), 1u);
    EXPECT_TRUE(fakes->safariCalls.empty());
    fakes->blocks.front()();
    EXPECT_EQ(fakes->safariCalls, std::vector<std::string>{
                                      (c.show ? "showPreferences " : "getState ") +
                                      std::string("com.plovane.desktop.safari")});
    // Asking is not answering: the handler is stored, but nothing has gone into the thread-safe
    // function yet.
    EXPECT_EQ(promise->resolutions, 0);

    answer(c.show, c.state, c.error);
    answer(c.show, c.state, c.error);  // a second answer must not touch the released function
    // The second answer added nothing: the forwarder's invoked_ flag was already set, so it
    // returned before touching the record or the function.
    EXPECT_EQ(function.events, (std::vector<std::string>{"call nonblocking", "release"}));
    ASSERT_EQ(function.queued.size(), 1u);
    EXPECT_EQ(promise->resolutions, 0) << "only the JavaScript thread settles the promise";

    // Node drains the queue on the JavaScript thread, then destroys the released function.
    function.callJs(kEnv, nullptr, nullptr, function.queued.front());
    // Frees the shared pointer that Request handed over as finalizer data. Without this step the
    // case would leak it.
    function.finalize(kEnv, function.finalizeData, nullptr);
    ASSERT_EQ(promise->resolutions, 1);
    const FakeValue* result = promise->resolvedWith;
    ASSERT_EQ(result->kind, FakeValue::Kind::object);
    ASSERT_EQ(result->properties.size(), 2u);
    EXPECT_EQ(result->properties[0].first, "ok");
    EXPECT_EQ(result->properties[0].second->boolean, c.ok);
    EXPECT_EQ(result->properties[1].first, "enabled");
    EXPECT_EQ(result->properties[1].second->boolean, c.enabled);
  }
}

TEST_F(RequestTest, FunctionThatCannotBeCreatedResolvesWithFalseAndAsksNothing) {
  for (bool show : {true, false}) {
    TearDown();
    SetUp();
    fakes->failFunction = true;
    FakeValue* promise = fromValue(Request(kEnv, show));
    ASSERT_NE(promise, nullptr);
    // Settled inside Request itself: there is no function to carry an answer, and Request is
    // already on the JavaScript thread.
    ASSERT_EQ(promise->resolutions, 1);
    EXPECT_EQ(promise->resolvedWith->kind, FakeValue::Kind::boolean) << "false, not an object";
    EXPECT_FALSE(promise->resolvedWith->boolean);
    EXPECT_TRUE(fakes->blocks.empty());
    EXPECT_TRUE(fakes->safariCalls.empty());
  }
}

TEST_F(RequestTest, RecordIsFreedWithoutSettlingWhenTheEnvironmentGoesAway) {
  // Torn down with the answer queued: the function is finalized, then Complete runs without
  // an environment.
  FakeValue* queued = fromValue(Request(kEnv, false));
  fakes->blocks.at(0)();
  answer(false, true, false);
  const FakeFunction& first = fakes->functions.at(0);
  ASSERT_EQ(first.queued.size(), 1u);
  // Marks the function as finalized. The record is already in the queue by then, so freeing it
  // falls to Complete and not to the forwarder.
  first.finalize(nullptr, first.finalizeData, nullptr);
  first.callJs(nullptr, nullptr, nullptr, first.queued.front());
  EXPECT_EQ(queued->resolutions, 0);

  // Torn down before Safari answers: the function no longer exists, so the answer must not
  // reach it.
  fakes->showHandlers.clear();
  FakeValue* gone = fromValue(Request(kEnv, true));
  // The first call's block is still at index 0, so this call's block is at 1.
  fakes->blocks.at(1)();
  const FakeFunction& second = fakes->functions.at(1);
  // Finalized before the answer this time: the forwarder finds the flag set under the lock and
  // frees the record itself.
  second.finalize(nullptr, second.finalizeData, nullptr);
  answer(true, std::nullopt, false);
  // Not even a release is recorded, since releasing would also use a function that no longer
  // exists.
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(gone->resolutions, 0);

  // Closing when Safari answers: the call is refused and nothing will run Complete.
  fakes->refuseCall = true;
  // Drops the previous call's handler, so that answer picks the one belonging to this call.
  fakes->showHandlers.clear();
  FakeValue* refused = fromValue(Request(kEnv, true));
  fakes->blocks.at(2)();
  answer(true, std::nullopt, false);
  const FakeFunction& third = fakes->functions.at(2);
  // The refused call is still followed by the release, and the forwarder then frees the record, as
  // it never entered the queue.
  EXPECT_EQ(third.events, (std::vector<std::string>{"call nonblocking", "release"}));
  EXPECT_TRUE(third.queued.empty());
  third.finalize(nullptr, third.finalizeData, nullptr);
  EXPECT_EQ(refused->resolutions, 0);
}

// Declared ahead because a test further up needs it before its definition.
void finalizeReleasedFunctions();

// The let-go function that the call's promise carries, or nullptr.
FakeValue* letGoOf(FakeValue* promise) {
  for (const auto& [name, value] : promise->properties)
    if (name == kLetGoProperty) return value;
  return nullptr;
}

// Passes the function's data where Node would pass callback information; the fake getCallbackData
// hands it straight back to LetGo as the data.
void callLetGo(FakeValue* letGo) {
  letGo->callback(kEnv, reinterpret_cast<napi_callback_info>(letGo->data));
}

TEST_F(RequestTest, LetGoReleasesTheLoopOnlyWhileTheFunctionExists) {
  FakeValue* promise = fromValue(Request(kEnv, false));
  FakeValue* letGo = letGoOf(promise);
  ASSERT_NE(letGo, nullptr);
  EXPECT_EQ(letGo->kind, FakeValue::Kind::function);
  ASSERT_NE(letGo->finalize, nullptr) << "its target is freed when it is collected";
  // The last definition is the let-go property, because this test never calls RegisterModule and
  // Request defines nothing else.
  EXPECT_EQ(fakes->definitions.back().at(0).attributes, napi_default) << "not enumerable, read-only";
  const FakeFunction& function = fakes->functions.at(0);

  // The function has not been finalized, so LetGo finds it alive and unrefs it, even though the
  // block has not run yet.
  callLetGo(letGo);  // given up before Safari answers: the loop may end
  EXPECT_EQ(function.events, std::vector<std::string>{"unref"});
  // A late answer still travels and settles the promise nobody waits for any more.
  fakes->blocks.at(0)();
  answer(false, true, false);
  function.callJs(kEnv, nullptr, nullptr, function.queued.at(0));
  EXPECT_EQ(promise->resolutions, 1);
  // Frees the finalizer's own reference to the lifetime record. The let-go target holds another,
  // so the finalized flag can still be read by the call below.
  function.finalize(kEnv, function.finalizeData, nullptr);
  callLetGo(letGo);  // the function is gone: nothing may touch it
  EXPECT_EQ(function.events, (std::vector<std::string>{"unref", "call nonblocking", "release"}));
}

TEST_F(RequestTest, CallWithoutALetGoFunctionStillAsksSafari) {
  // Makes offerLetGo give up after the thread-safe function exists; the call has to go on as
  // usual, only without the extra property.
  fakes->failLetGo = true;
  FakeValue* promise = fromValue(Request(kEnv, true));
  EXPECT_EQ(letGoOf(promise), nullptr);
  fakes->blocks.at(0)();
  answer(true, std::nullopt, false);
  const FakeFunction& function = fakes->functions.at(0);
  function.callJs(kEnv, nullptr, nullptr, function.queued.at(0));
  ASSERT_EQ(promise->resolutions, 1);
  EXPECT_EQ(promise->resolvedWith->kind, FakeValue::Kind::object);
  finalizeReleasedFunctions();
}

TEST_F(RequestTest, PromiseThatCannotBeMadeLeavesNothingBehind) {
  fakes->failPromise = true;
  // With no promise there is nothing to settle, so Request returns null before it makes a
  // thread-safe function, and the record goes with its unique_ptr.
  EXPECT_EQ(Request(kEnv, false), nullptr);
  EXPECT_TRUE(fakes->functions.empty());
  EXPECT_TRUE(fakes->blocks.empty());
}

TEST_F(RequestTest, RegisterActsOnlyInTheDesktopApplicationsBundle) {
  using enum platform::LaunchServicesStatus;
  const fs::path app = "/Applications/Plovane.app";
  struct Case {
    const char* name;
    std::optional<platform::MainBundle> bundle;
    platform::LaunchServicesStatus status;
    bool registers, result;
  };
  // The rows that must not register all have noError as status, so their false can only come from
  // the bundle check. The identifier ending in .dev shows that the whole identifier is compared,
  // not its beginning. The last row does register, but the status turns the result into false.
  const Case cases[] = {
      {"no bundle", std::nullopt, noError, false, false},
      {"no identifier", platform::MainBundle{app, std::nullopt}, noError, false, false},
      {"foreign identifier", platform::MainBundle{app, "com.plovane.desktop.dev"}, noError, false,
       false},
      {"accepted", platform::MainBundle{app, "com.plovane.desktop"}, noError, true, true},
      {"refused", platform::MainBundle{app, "com.plovane.desktop"}, writeFailed, true, false},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    fakes->bundle = c.bundle;
    fakes->registerStatus = c.status;
    FakeValue* result = fromValue(Register(kEnv, nullptr));
    ASSERT_EQ(result->kind, FakeValue::Kind::boolean) << c.name;
    EXPECT_EQ(result->boolean, c.result) << c.name;
    using Registrations = std::vector<std::pair<fs::path, bool>>;
    // The false in the pair is inUpdate, which Register passes with every registration.
    const Registrations expected =
        c.registers ? Registrations{{app, false}} : Registrations{};
    EXPECT_EQ(fakes->registrations, expected) << c.name;
  }
}

TEST_F(RequestTest, ModuleDefinesThreeReadOnlyMethodsInOneCall) {
  // Stands for the exports object by address only. The fake must not treat it as a FakeValue, and
  // it does not: failDefine returns before any property is set.
  int exportsTag;
  const napi_value exports = reinterpret_cast<napi_value>(&exportsTag);
  fakes->failDefine = true;
  EXPECT_EQ(RegisterModule(kEnv, exports), exports) << "exports come back whatever the status";
  ASSERT_EQ(fakes->definitions.size(), 1u);
  const auto& defined = fakes->definitions.front();
  ASSERT_EQ(defined.size(), 3u);
  const std::pair<const char*, napi_callback> expected[] = {
      {"register", Register}, {"openSettings", OpenSettings}, {"status", Status}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(defined[i].utf8name, expected[i].first);
    // A descriptor names its property either by utf8name or by name; the module uses the C string,
    // so the other has to be null.
    EXPECT_EQ(defined[i].name, nullptr);
    EXPECT_EQ(defined[i].method, expected[i].second);
    EXPECT_EQ(defined[i].getter, nullptr);
    EXPECT_EQ(defined[i].setter, nullptr);
    EXPECT_EQ(defined[i].value, nullptr);
    EXPECT_EQ(defined[i].attributes, napi_default);
    // No data travels with the methods, which is why the module finds its services through
    // UseServices.
    EXPECT_EQ(defined[i].data, nullptr);
  }
}

// What Node does with a function that was released and whose queue is empty: it destroys it.
void finalizeReleasedFunctions() {
  // The queue is not looked at here, so callers first run callJs on whatever was queued. Functions
  // that were never released are left alone.
  for (FakeFunction& function : fakes->functions) {
    const bool released = std::find(function.events.begin(), function.events.end(), "release") !=
                          function.events.end();
    if (released && function.finalize) {
      function.finalize(kEnv, function.finalizeData, nullptr);
      // Cleared so that a second pass over the same functions does not free the finalizer data
      // twice.
      function.finalize = nullptr;
    }
  }
}

void expectResolvedWithFalse(const FakeValue* promise) {
  // A failed ASSERT leaves only this helper, not the calling test. It has to come first, since
  // resolvedWith is null for a promise that was never settled.
  ASSERT_EQ(promise->resolutions, 1);
  EXPECT_EQ(promise->resolvedWith->kind, FakeValue::Kind::boolean) << "false, not an object";
  EXPECT_FALSE(promise->resolvedWith->boolean);
}

const std::exception_ptr kNoMemory = std::make_exception_ptr(std::bad_alloc());
// The error std::thread reports when the system cannot start another thread.
const std::exception_ptr kNoThread = std::make_exception_ptr(
    std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));

TEST_F(RequestTest, RegisterIsFalseWhenTheLookUpOrTheRegistrationThrows) {
  struct Case {
    const char* name;
    std::exception_ptr bundleThrows, registerThrows;
  };
  const Case cases[] = {
      {"look-up out of memory", kNoMemory, nullptr},
      {"registration out of memory", nullptr, kNoMemory},
      {"registration's file system error",
       nullptr, std::make_exception_ptr(fs::filesystem_error(
                    "create_directories", std::make_error_code(std::errc::read_only_file_system)))},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // A bundle that passes the identifier check, so that the rows with a throwing registration get
    // as far as the registration.
    fakes->bundle = platform::MainBundle{"/Applications/Plovane.app", "com.plovane.desktop"};
    fakes->bundleThrows = c.bundleThrows;
    fakes->registerThrows = c.registerThrows;
    FakeValue* result = fromValue(Register(kEnv, nullptr));
    ASSERT_EQ(result->kind, FakeValue::Kind::boolean) << c.name;
    EXPECT_FALSE(result->boolean) << c.name;
  }
}

// Two routes lead to the same false. When dispatching throws, Request still holds everything: it
// abandons the forwarder, releases the function unused and settles at once. When Safari throws,
// the block is already on the main queue, so notAsked sends the record through the function and
// Complete settles later.
TEST_F(RequestTest, CallThatCannotReachSafariResolvesWithFalseAndReleasesItsFunction) {
  struct Case {
    const char* name;
    bool show;
    std::exception_ptr dispatchThrows, safariThrows;
  };
  const Case cases[] = {
      {"main queue's thread cannot start", true, kNoThread, nullptr},
      {"no memory to queue the block", false, kNoMemory, nullptr},
      {"Safari's thread cannot start", false, nullptr, kNoThread},
      {"no memory to ask Safari", true, nullptr, kNoMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fakes->dispatchThrows = c.dispatchThrows;
    fakes->safariThrows = c.safariThrows;
    FakeValue* promise = fromValue(Request(kEnv, c.show));
    ASSERT_NE(promise, nullptr);
    ASSERT_EQ(fakes->functions.size(), 1u);
    const FakeFunction& function = fakes->functions.front();
    if (c.dispatchThrows) {
      EXPECT_TRUE(fakes->blocks.empty());
      // A release without a call: the promise was settled directly, and the function was only
      // given back.
      EXPECT_EQ(function.events, std::vector<std::string>{"release"});
    } else {
      // The failure comes on the main queue: the answer still travels through the function.
      ASSERT_EQ(fakes->blocks.size(), 1u);
      fakes->blocks.front()();
      EXPECT_EQ(function.events, (std::vector<std::string>{"call nonblocking", "release"}));
      ASSERT_EQ(function.queued.size(), 1u);
      EXPECT_EQ(promise->resolutions, 0) << "only the JavaScript thread settles the promise";
      // Complete sees notAsked on the record and resolves with plain false instead of building the
      // {ok, enabled} object.
      function.callJs(kEnv, nullptr, nullptr, function.queued.front());
    }
    expectResolvedWithFalse(promise);
    EXPECT_TRUE(fakes->safariCalls.empty());
    finalizeReleasedFunctions();
  }
}

TEST_F(RequestTest, BlockQueuedByADispatchThatThrewChangesNothingLater) {
  fakes->dispatchQueuesThenThrows = true;
  FakeValue* promise = fromValue(Request(kEnv, true));
  // Request's catch claimed the call through abandon, settled the promise and freed the record
  // when it returned.
  expectResolvedWithFalse(promise);
  const FakeFunction& function = fakes->functions.at(0);
  EXPECT_EQ(function.events, std::vector<std::string>{"release"});
  finalizeReleasedFunctions();
  ASSERT_EQ(fakes->blocks.size(), 1u);
  // The block still holds the forwarder and really does ask Safari. The answer stops at the
  // invoked_ flag that abandon set; past that point it would write to the freed record.
  fakes->blocks.front()();
  answer(true, std::nullopt, false);
  EXPECT_EQ(function.events, std::vector<std::string>{"release"}) << "the function is gone";
  EXPECT_EQ(promise->resolutions, 1);
}

// Every allocation of a call, made to fail in turn: the promise is settled once either way, and
// nothing is left behind (the valgrind and sanitizer runs of this binary see any leak).
TEST_F(RequestTest, AllocationFailureAnywhereStillSettlesThePromiseOnce) {
  // Without our operator new no failure would ever come, and each sweep would end on its first
  // pass having tested nothing.
  if (!plovane::testing::allocationFailuresWork()) {
    GTEST_SKIP() << "allocations are not ours to fail here (memcheck replaces the allocator)";
  }
  for (bool show : {true, false}) {
    SCOPED_TRACE(show ? "openSettings" : "status");
    // Counted over both sweeps of this round, to prove below that failures really happened.
    int failures = 0;
    // Setting the call up, on the JavaScript thread.
    for (long allowed = 0;; ++allowed) {
      TearDown();
      SetUp();
      FakeValue* promise = nullptr;
      // With allowed at 0 the first allocation fails, at 1 the second, and so on. If a call made
      // five, passes 0 to 4 would each lose one, and pass 5 would meet no failure and end the
      // sweep.
      if (!failingAllocation(allowed, [&] { promise = fromValue(Request(kEnv, show)); })) {
        fakes->blocks.at(0)();  // the sweep ends on a call that was set up: let it finish
        answer(show, true, false);
        fakes->functions.at(0).callJs(kEnv, nullptr, nullptr, fakes->functions.at(0).queued.at(0));
        finalizeReleasedFunctions();
        EXPECT_EQ(promise->resolutions, 1);
        break;
      }
      ++failures;
      // Holds even for the very first allocation, the record itself: promiseOfFalse then makes a
      // promise through Node without needing a record.
      ASSERT_NE(promise, nullptr) << allowed;
      expectResolvedWithFalse(promise);
      // The fake queue's push_back is unguarded, so its allocation is part of the sweep too; when
      // it fails, the vector stays empty.
      EXPECT_TRUE(fakes->blocks.empty()) << allowed;
      // There may be no function at all, when the failure came before it was made; if there is
      // one, it was released without a call.
      for (const FakeFunction& function : fakes->functions) {
        EXPECT_EQ(function.events, std::vector<std::string>{"release"}) << allowed;
      }
      finalizeReleasedFunctions();
    }
    // Asking Safari, on the main queue.
    for (long allowed = 0;; ++allowed) {
      TearDown();
      SetUp();
      // Set up with no failure armed, so that the count below starts at the block's first
      // allocation.
      FakeValue* promise = fromValue(Request(kEnv, show));
      ASSERT_EQ(fakes->blocks.size(), 1u);
      const bool failed = failingAllocation(allowed, [&] { fakes->blocks.front()(); });
      // After a failure no handler was stored, as storing it is the last thing the fake Safari
      // does, and the forwarder has already sent notAsked. Only a pass without failure has
      // something to answer.
      if (!failed) answer(show, true, false);
      const FakeFunction& function = fakes->functions.front();
      // Holds for both outcomes: failed or answered, one record goes through the function, and
      // Complete settles from it.
      ASSERT_EQ(function.queued.size(), 1u) << allowed;
      function.callJs(kEnv, nullptr, nullptr, function.queued.front());
      finalizeReleasedFunctions();
      if (!failed) {
        ASSERT_EQ(promise->resolutions, 1);
        EXPECT_EQ(promise->resolvedWith->kind, FakeValue::Kind::object) << "the sweep ends on a working call";
        break;
      }
      ++failures;
      expectResolvedWithFalse(promise);
    }
    // Keeps the test from passing emptily if arming ever stopped having an effect.
    EXPECT_GT(failures, 0) << "allocations were made to fail";
  }
}

}  // namespace

}  // namespace plovane::safari_settings
