// Which companion refuses a descriptor, and the rule it names.

#include <gtest/gtest.h>

#include "bridge_view.h"
#include "plovane/host/diagnosis/host_view.h"

namespace plovane::doctor {
namespace {

struct DescriptorCase {
  const char* name;
  const char* text;
  const char* host;    // a part of the host's reason; empty when it accepts the text
  const char* bridge;  // a part of the bridge's reason; empty when it accepts the text
};

TEST(DescriptorRules, EachCompanionNamesItsOwnRule) {
  const DescriptorCase cases[] = {
      {"complete", R"({"version":1,"port":5000,"httpPort":5001,"pid":7,"token":"t"})", "", ""},
      {"keys in other case", R"({"PORT":5000,"httpPort":5001,"Token":"t"})", "", "no \"token\""},
      {"pid as text", R"({"port":5000,"httpPort":5001,"pid":"7","token":"t"})", "cannot decode", ""},
      {"port zero", R"({"port":0,"httpPort":5001,"token":"t"})", "between 1 and 65535", ""},
      {"port as text", R"({"port":"5000","httpPort":5001,"token":"t"})", "cannot decode", ""},
      {"empty token", R"({"port":5000,"httpPort":5001,"token":""})", "non-empty", "no \"token\""},
      {"no httpPort", R"({"port":5000,"token":"t"})", "", "37651"},
      {"httpPort outside range", R"({"port":5000,"httpPort":70000,"token":"t"})", "", "sets the descriptor aside"},
      {"httpPort as text", R"({"port":5000,"httpPort":"5001","token":"t"})", "cannot decode", "cannot decode"},
      {"array", R"([1])", "cannot decode", "cannot decode"},
      {"token with a line break", R"({"port":5000,"httpPort":5001,"token":"a\nb"})", "", "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = host::diagnosis::hostDescriptorRejection(c.text);
    const std::string bridge = bridgeDescriptorRejection(c.text);
    if (*c.host) {
      EXPECT_NE(host.find(c.host), std::string::npos) << host;
    } else {
      EXPECT_EQ(host, "");
    }
    if (*c.bridge) {
      EXPECT_NE(bridge.find(c.bridge), std::string::npos) << bridge;
    } else {
      EXPECT_EQ(bridge, "");
    }
  }
}

}  // namespace
}  // namespace plovane::doctor
