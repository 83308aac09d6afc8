/*
 * Checks which web messages SafariBridgeRequest::fromMessage turns into a request and which it
 * refuses. A table of JSON texts runs through one parameterised test, which compares an admitted
 * request's route, method and serialised body with the message, and expects invalidRequest for a
 * refused one. Two further tests build their own messages for what a short table row cannot show:
 * the size limit of the body, and numbers that JSON text cannot express.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "bridge_request.h"

namespace plovane::safari {
namespace {

namespace json = boost::json;

struct PolicyCase {
  const char* name;
  const char* message;
  // Not looked at when admitted is false, because the test returns before comparing it; the
  // refused rows leave it empty.
  std::optional<std::string> body;  // what an admitted request carries (nullopt: GET)
  bool admitted;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in a
// failure, not the raw bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class RoutePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RoutePolicy, AdmitsOnlyTheTableWithItsMethodsAndBodies) {
  const PolicyCase& c = GetParam();
  auto result = SafariBridgeRequest::fromMessage(json::parse(c.message).as_object());
  if (!c.admitted) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(bridgeErrorOf(result.error()), SafariBridgeError::invalidRequest);
    return;
  }
  // Must stay an ASSERT: the lines below read through result, which holds a request only when this
  // passes.
  ASSERT_TRUE(result.ok());
  // Parsed a second time so that the expected route and method come from the message itself; the
  // object is moved out of the temporary, so the strings compared below stay alive.
  auto parsed = json::parse(c.message).as_object();
  EXPECT_EQ(result->route(), parsed.at("route").as_string());
  EXPECT_EQ(result->method(), parsed.at("method").as_string());
  EXPECT_EQ(result->body(), c.body);
}

// Each row's name becomes the end of its test's name, so it must be unique and hold only letters,
// digits and underscores. The admitted rows also pin the body's form: lookupCompactInOrder loses
// its spaces but keeps z before a, and its line break is written as an escape again. An unknown
// key beside route and method, as in statusGet, does no harm, while a GET with a body key is
// refused even when the value is null.
INSTANTIATE_TEST_SUITE_P(
    Messages, RoutePolicy,
    ::testing::Values(
        PolicyCase{"versionGet", R"({"route":"/version","method":"GET"})", std::nullopt, true},
        PolicyCase{"statusGet", R"({"route":"/extension/status","method":"GET","extra":[1]})", std::nullopt, true},
        PolicyCase{"captureEmptyBody", R"({"route":"/capture","method":"POST","body":{}})", "{}", true},
        PolicyCase{"lookupCompactInOrder",
                   R"({"route":"/video/lookup","method":"POST","body":{ "z" : 1, "a" : [true, null, "é\n"] }})",
                   R"({"z":1,"a":[true,null,"é\n"]})", true},
        PolicyCase{"openNested", R"({"body":{"url":"https://x/"},"method":"POST","route":"/open","id":7})",
                   R"({"url":"https://x/"})", true},
        PolicyCase{"getWithEmptyBody", R"({"route":"/version","method":"GET","body":{}})", {}, false},
        PolicyCase{"getWithNullBody", R"({"route":"/version","method":"GET","body":null})", {}, false},
        PolicyCase{"captureWithGet", R"({"route":"/capture","method":"GET"})", {}, false},
        PolicyCase{"captureNoBody", R"({"route":"/capture","method":"POST"})", {}, false},
        PolicyCase{"captureNullBody", R"({"route":"/capture","method":"POST","body":null})", {}, false},
        PolicyCase{"bodyArray", R"({"route":"/capture","method":"POST","body":[1]})", {}, false},
        PolicyCase{"bodyText", R"({"route":"/open","method":"POST","body":"{}"})", {}, false},
        PolicyCase{"bodyNumber", R"({"route":"/open","method":"POST","body":1})", {}, false},
        PolicyCase{"routeCase", R"({"route":"/Version","method":"GET"})", {}, false},
        PolicyCase{"routeTrailingSlash", R"({"route":"/version/","method":"GET"})", {}, false},
        PolicyCase{"routeNoLeadingSlash", R"({"route":"version","method":"GET"})", {}, false},
        PolicyCase{"methodLowerCase", R"({"route":"/version","method":"get"})", {}, false},
        PolicyCase{"routeNumber", R"({"route":1,"method":"GET"})", {}, false},
        PolicyCase{"methodNumber", R"({"route":"/version","method":1})", {}, false},
        PolicyCase{"noMethodGet", R"({"route":"/version"})", {}, false},
        PolicyCase{"noMethodPost", R"({"route":"/capture","body":{}})", {}, false},
        PolicyCase{"noRoute", R"({"method":"GET"})", {}, false},
        PolicyCase{"unknownRoute", R"({"route":"/quit","method":"POST","body":{}})", {}, false}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(RoutePolicy, BodyLimitIsInclusiveOfOneMebibyte) {
  // {"a":"xxx..."}: eight bytes around the text.
  for (std::size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    // The limit counts the serialised text: x needs no escaping, so size - 8 of them plus the
    // eight bytes around them give exactly size bytes.
    json::object message{{"route", "/capture"}, {"method", "POST"},
                         {"body", json::object{{"a", std::string(size - 8, 'x')}}}};
    auto result = SafariBridgeRequest::fromMessage(message);
    if (size == kMaxBodyBytes) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->body()->size(), kMaxBodyBytes);
    } else {
      EXPECT_EQ(bridgeErrorOf(result.error()), SafariBridgeError::invalidRequest);
    }
  }
}

TEST(RoutePolicy, RefusesBodiesNoJSONTextCanHold) {
  // The reader turns 1e999 into infinity: such a body must not reach the writer.
  auto fromText = json::parse(R"({"route":"/capture","method":"POST","body":{"a":[1e999]}})").as_object();
  EXPECT_EQ(bridgeErrorOf(SafariBridgeRequest::fromMessage(fromText).error()), SafariBridgeError::invalidRequest);

  // NaN has no JSON spelling, so this message is built by hand. It sits in an object within an
  // array within the body, so a check of the body's top level alone would miss it.
  json::object built{{"route", "/open"}, {"method", "POST"},
                     {"body", json::object{{"deep", json::array{json::object{{"n", std::nan("")}}}}}}};
  EXPECT_EQ(bridgeErrorOf(SafariBridgeRequest::fromMessage(built).error()), SafariBridgeError::invalidRequest);
}

}  // namespace
}  // namespace plovane::safari
