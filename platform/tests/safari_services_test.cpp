#include "plovane/platform/safari_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::TempDir;

namespace {

constexpr auto kPatience = std::chrono::seconds(20);
const std::string kExtension = "com.plovane.desktop.safari";

struct StateAnswer {
  std::optional<bool> enabled;  // the state's isEnabled, when a state came back
  bool error = false;
  std::thread::id thread;
};

class SafariServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kSafariStandInVariable, stateFile().c_str(), 1); }
  void TearDown() override { ::unsetenv(kSafariStandInVariable); }

  std::string stateFile() const { return (dir_ / "state.json").string(); }
  std::string logFile() const { return (dir_ / "requests.log").string(); }
  void writeState(const std::string& json) { std::ofstream(stateFile(), std::ios::trunc) << json; }

  static std::optional<StateAnswer> askState(const std::string& identifier = kExtension) {
    auto answer = std::make_shared<std::promise<StateAnswer>>();
    auto future = answer->get_future();
    getStateOfSafariExtension(identifier, [answer](std::optional<SafariExtensionState> state,
                                                   std::optional<plovane::Error> error) {
      answer->set_value({state ? std::optional<bool>(state->isEnabled) : std::nullopt,
                         error.has_value(), std::this_thread::get_id()});
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  static std::optional<bool> askShow() {  // true when Safari reported an error
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    showPreferencesForExtension(kExtension, [answer](std::optional<plovane::Error> error) {
      answer->set_value(error.has_value());
    });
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
    fs::remove(stateFile());
    if (c.file) writeState(*c.file);
    auto answer = askState();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->enabled, c.enabled) << c.name;
    EXPECT_EQ(answer->error, c.error) << c.name;
    EXPECT_NE(answer->thread, std::this_thread::get_id()) << c.name;
  }
}

TEST_F(SafariServicesTest, ShowingSettingsFailsWithoutAnErrorFreeEntry) {
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":false}}})");
  EXPECT_EQ(askShow(), false);
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"error":"no"}}})");
  EXPECT_EQ(askShow(), true);
  writeState(R"({"extensions":{}})");
  EXPECT_EQ(askShow(), true);
  ::unsetenv(kSafariStandInVariable);
  EXPECT_EQ(askShow(), true);
}

TEST_F(SafariServicesTest, RequestsAreLoggedInTheOrderTheyWereMade) {
  writeState(R"({"requestLog":")" + logFile() +
             R"(","extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  ASSERT_TRUE(askShow());
  ASSERT_TRUE(askState());
  // Several in flight at once still reach Safari in order.
  std::promise<void> last;
  getStateOfSafariExtension("a", [](auto, auto) {});
  showPreferencesForExtension("b", [](auto) {});
  getStateOfSafariExtension("c", [&last](auto, auto) { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(*plovane::readWholeFile(logFile()),
            "showPreferences com.plovane.desktop.safari\n"
            "getState com.plovane.desktop.safari\n"
            "getState a\nshowPreferences b\ngetState c\n");
}

TEST_F(SafariServicesTest, NeverAnswerModeHoldsTheHandlerWithoutCallingIt) {
  writeState(R"({"neverAnswer":true,"requestLog":")" + logFile() +
             R"(","extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  auto called = std::make_shared<std::atomic<bool>>(false);
  getStateOfSafariExtension(kExtension, [called](auto, auto) { *called = true; });
  showPreferencesForExtension(kExtension, [called](auto) { *called = true; });
  // Wait until Safari has taken both requests, then let it answer again: it handles requests
  // in order, so once the next one is answered the two above are done with.
  const std::string expectedLog =
      "getState com.plovane.desktop.safari\nshowPreferences com.plovane.desktop.safari\n";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (plovane::readWholeFile(logFile()).ok() == false ||
         *plovane::readWholeFile(logFile()) != expectedLog) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  auto after = askState();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->enabled, true);
  EXPECT_FALSE(*called);
}

}  // namespace

TEST_F(SafariServicesTest, AHandlerThatThrowsDoesNotStopSafari) {
  writeState(R"({"extensions":{"com.plovane.desktop.safari":{"enabled":true}}})");
  getStateOfSafariExtension(kExtension, [](auto, auto) { throw std::bad_alloc(); });
  showPreferencesForExtension(kExtension, [](auto) { throw std::runtime_error("handler"); });
  auto after = askState();
  ASSERT_TRUE(after) << "Safari's thread still answers";
  EXPECT_EQ(after->enabled, true);
  EXPECT_EQ(askShow(), false);
}
