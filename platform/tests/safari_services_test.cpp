/*
 * Exercises systemSafari() with a JSON state file that decides how each request is answered, and
 * checks what reaches the completion handlers. The fixture names a file in its temporary folder
 * through an environment variable; a test writes that file, makes a request and waits for the
 * handler. Handlers run on another thread, so results come back through promises or an atomic, and
 * waits have a time limit so that a lost answer fails the test instead of hanging it. Requests are
 * handled in order, and several tests lean on this: once a later request is answered, the earlier
 * ones are done with.
 */
#include "plovane/platform/safari_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "safari_standin.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::TempDir;

namespace {

// An upper limit for a wait, not a delay: a request that is answered returns at once.
constexpr auto kPatience = std::chrono::seconds(20);
// The JSON texts below spell this identifier out, so a change here has to be made in them as well.
const std::string kExtension = "com.plovane.desktop.safari";

struct StateAnswer {
  std::optional<bool> enabled;  // the state's isEnabled, when a state came back
  // Independent of enabled: a state and an error can arrive together.
  bool error = false;
  // The thread the handler ran on, compared with the test's own.
  std::thread::id thread;
};

class SafariServicesTest : public ::testing::Test {
 protected:
  // Only names the file without creating it, so a test that writes no state meets a missing file.
  void SetUp() override { ::setenv(kSafariStandInVariable, stateFile().c_str(), 1); }
  void TearDown() override { ::unsetenv(kSafariStandInVariable); }

  std::string stateFile() const { return (dir_ / "state.json").string(); }
  std::string logFile() const { return (dir_ / "requests.log").string(); }
  // The temporary stream is closed at the end of the statement, so the full text is in the file
  // before the next request is made.
  void writeState(const std::string& json) { std::ofstream(stateFile(), std::ios::trunc) << json; }

  // Turns the asynchronous request into a blocking one. An empty result means that no answer came
  // within kPatience, which differs from an answer whose enabled is empty.
  static std::optional<StateAnswer> askState(const std::string& identifier = kExtension) {
    // Shared with the handler, because a late answer may arrive after this function has given up
    // and returned; a promise on the stack would be gone by then.
    auto answer = std::make_shared<std::promise<StateAnswer>>();
    auto future = answer->get_future();
    systemSafari().getStateOfSafariExtension(
        identifier,
        [answer](std::optional<SafariExtensionState> state, std::optional<plovane::Error> error) {
          // Keeps "no state" (nullopt) apart from "state says disabled" (false), which the cases
          // below tell apart.
          answer->set_value({state ? std::optional<bool>(state->isEnabled) : std::nullopt,
                             error.has_value(), std::this_thread::get_id()});
        });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  static std::optional<bool> askShow() {  // true when Safari reported an error
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    systemSafari().showPreferencesForExtension(
        kExtension,
        [answer](std::optional<plovane::Error> error) { answer->set_value(error.has_value()); });
    // On a timeout the result is nullopt, which equals neither true nor false, so comparisons with
    // either value fail.
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  TempDir dir_;
};

TEST_F(SafariServicesTest, StateFileDecidesTheStateAndTheError) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::optional<bool> enabled;
    bool error;
  };
  // Balanced brackets, so the nesting is well formed: 20 arrays inside the object that the case
  // wraps around them, 21 levels in all.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const Case cases[] = {
      {"enabled", R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true}}})", true, false},
      {"disabled", R"({"extensions":{"com.plovane.desktop.safari":{"enabled":false}}})", false, false},
      {"error with a state",
       R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true,"error":"busy"}}})", true, true},
      {"error without a state", R"({"extensions":{"com.plovane.desktop.safari":{"error":"busy"}}})",
       std::nullopt, true},
      {"neither state nor error", R"({"extensions":{"com.plovane.desktop.safari":{}}})", std::nullopt,
       false},
      {"no entry", R"({"extensions":{"other":{"enabled":true}}})", std::nullopt, true},
      {"no file", std::nullopt, std::nullopt, true},
      {"not JSON", "{", std::nullopt, true},
      {"wrong type", R"({"extensions":{"com.plovane.desktop.safari":{"enabled":"yes"}}})",
       std::nullopt, true},
      {"too deep", R"({"x":)" + deep + "}", std::nullopt, true},
      {"too large", R"({"pad":")" + std::string(70'000, 'x') + R"("})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Removes what the previous case wrote; otherwise the case without a file would still find the
    // old one.
    fs::remove(stateFile());
    if (c.file) writeState(*c.file);
    auto answer = askState();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->enabled, c.enabled) << c.name;
    EXPECT_EQ(answer->error, c.error) << c.name;
    // The answer must not be delivered on the caller's thread.
    EXPECT_NE(answer->thread, std::this_thread::get_id()) << c.name;
  }
}

TEST_F(SafariServicesTest, ShowingSettingsFailsWithoutAnErrorFreeEntry) {
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":false}}})");
  // A disabled extension can still have its settings shown; what counts is an entry without an
  // error.
  EXPECT_EQ(askShow(), false);
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"error":"no"}}})");
  EXPECT_EQ(askShow(), true);
  writeState(R"({"extensions":{}})");
  EXPECT_EQ(askShow(), true);
  ::unsetenv(kSafariStandInVariable);
  // With the variable unset no state file is named, yet the request still has to be answered, and
  // with an error.
  EXPECT_EQ(askShow(), true);
}

TEST_F(SafariServicesTest, RequestsAreLoggedInTheOrderTheyWereMade) {
  writeState(R"({"requestLog":")" + logFile() +
             R"(","extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  // Checks only that an answer came: the optional is tested, not the bool inside it.
  ASSERT_TRUE(askShow());
  ASSERT_TRUE(askState());
  // Several in flight at once still reach Safari in order.
  std::promise<void> last;
  // The state file has no entry for "a", "b" or "c", yet their requests are expected in the log
  // too.
  systemSafari().getStateOfSafariExtension("a", [](auto, auto) {});
  systemSafari().showPreferencesForExtension("b", [](auto) {});
  // Only the last handler signals, since requests are answered in order. Reading the log right
  // after it relies on a request being logged before its handler is called.
  systemSafari().getStateOfSafariExtension("c", [&last](auto, auto) { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(*plovane::readWholeFile(logFile()),
            "showPreferences com.plovane.desktop.safari\n"
            "getState com.plovane.desktop.safari\n"
            "getState a\nshowPreferences b\ngetState c\n");
}

// A request log that is a FIFO held open by the test for reading and writing: each line the
// stand-in appends arrives as it is written, and a read waits for it (with the test's own
// writer end open, a read never sees the end of the pipe), so the test waits for the lines
// themselves instead of looking at a file again and again.
class RequestLogPipe {
 public:
  explicit RequestLogPipe(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening for both directions returns without waiting for a peer. O_NONBLOCK leaves the
    // waiting to poll, which has a time limit, rather than to read.
    fd_ = plovane::UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd_.valid());
  }

  // The lines written so far, once they are at least `size` bytes; what came within kPatience
  // otherwise.
  std::string waitFor(std::size_t size) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (received.size() < size) {
      // Computed anew each round, so the limit covers the whole wait: if the first line takes 5 of
      // the 20 seconds, 15 are left for the next.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_.get(), POLLIN, 0};
      // poll returns 0 on a timeout and -1 on a failure; both end the loop with what has arrived
      // so far.
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      // A read may bring part of a line or several lines, so the result can be longer than size;
      // the caller's comparison then shows the surplus.
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }

 private:
  plovane::UniqueFd fd_;
};

TEST_F(SafariServicesTest, NeverAnswerModeHoldsTheHandlerWithoutCallingIt) {
  RequestLogPipe log(logFile());
  writeState(R"({"neverAnswer":true,"requestLog":")" + logFile() +
             R"(","extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  // Shared, because handlers that are held without being called may outlive this test's locals.
  auto called = std::make_shared<std::atomic<bool>>(false);
  systemSafari().getStateOfSafariExtension(kExtension, [called](auto, auto) { *called = true; });
  systemSafari().showPreferencesForExtension(kExtension, [called](auto) { *called = true; });
  // Once Safari has logged both requests it has read the state file for them; then let it
  // answer again: it handles requests in order, so once the next one is answered the two
  // above are done with.
  const std::string expectedLog =
      "getState com.plovane.desktop.safari\nshowPreferences com.plovane.desktop.safari\n";
  // The state file may only be replaced after this: rewritten earlier, it could be read for the
  // two requests above, which would then be answered.
  ASSERT_EQ(log.waitFor(expectedLog.size()), expectedLog);
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  auto after = askState();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->enabled, true);
  EXPECT_FALSE(*called);
}

}  // namespace

TEST_F(SafariServicesTest, AHandlerThatThrowsDoesNotStopSafari) {
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  // Runs on Safari's thread, where an exception that nobody catches would end the whole test
  // process through std::terminate.
  systemSafari().getStateOfSafariExtension(kExtension, [](auto, auto) { throw std::bad_alloc(); });
  systemSafari().showPreferencesForExtension(kExtension, [](auto) { throw std::runtime_error("handler"); });
  // Answered only after both throwing handlers have run, so it shows that the thread outlived
  // them.
  auto after = askState();
  ASSERT_TRUE(after) << "Safari's thread still answers";
  EXPECT_EQ(after->enabled, true);
  // Both kinds of request are tried again, since each had a handler that threw.
  EXPECT_EQ(askShow(), false);
}
