/*
 * Checks how the port and token of the desktop application are taken from its descriptor text, and
 * where that text is found. The table feeds texts straight to endpointFromDescriptor, with no file
 * involved. The last test goes through resolveEndpoint with a real file under a temporary home
 * directory, rewriting it between calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "descriptor.h"
#include "plovane/common/file_io.h"
#include "temp_dir.h"

namespace plovane::safari {
namespace {

struct DescriptorCase {
  const char* name;
  std::optional<std::string> text;  // nullopt: the file cannot be read
  BridgeEndpoint expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class Descriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptor, GivesPortAndToken) {
  EXPECT_EQ(endpointFromDescriptor(GetParam().text), GetParam().expected);
}

// The port used when the descriptor gives none, without a token.
const BridgeEndpoint kFallback{37651, std::nullopt};

// A missing or null field costs only itself: with no httpPort the token t is kept beside port
// 37651. A field that is present but wrong discards the whole descriptor, so a token of 7 loses
// the valid port 4000 too, and port 70000 loses the token. The highest port, 65535, is still
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Files, Descriptor,
    ::testing::Values(
        DescriptorCase{"full", R"({"version":1,"port":5,"httpPort":4000,"pid":9,"token":"t"})", {4000, "t"}},
        DescriptorCase{"unreadable", std::nullopt, kFallback},
        DescriptorCase{"portZeroWithToken", R"({"httpPort":0,"token":"t"})", kFallback},
        DescriptorCase{"noPortKeepsToken", R"({"token":"t"})", {37651, "t"}},
        DescriptorCase{"nullPortKeepsToken", R"({"httpPort":null,"token":"t"})", {37651, "t"}},
        DescriptorCase{"portAboveRange", R"({"httpPort":70000,"token":"t"})", kFallback},
        DescriptorCase{"portNegative", R"({"httpPort":-1,"token":"t"})", kFallback},
        DescriptorCase{"portLimits", R"({"httpPort":65535,"token":"t"})", {65535, "t"}},
        DescriptorCase{"portAsText", R"({"httpPort":"4000","token":"t"})", kFallback},
        DescriptorCase{"portFraction", R"({"httpPort":4000.5,"token":"t"})", kFallback},
        DescriptorCase{"portHuge", R"({"httpPort":18446744073709551615,"token":"t"})", kFallback},
        DescriptorCase{"tokenNumber", R"({"httpPort":4000,"token":7})", kFallback},
        DescriptorCase{"tokenNull", R"({"httpPort":4000,"token":null})", {4000, std::nullopt}},
        DescriptorCase{"emptyToken", R"({"httpPort":4000,"token":""})", {4000, ""}},
        DescriptorCase{"arrayAtTop", R"([{"httpPort":4000,"token":"t"}])", kFallback},
        DescriptorCase{"trailingText", R"({"httpPort":4000,"token":"t"} x)", kFallback},
        DescriptorCase{"empty", "", kFallback},
        DescriptorCase{"otherKeysIgnored", R"({"port":"x","pid":"y","httpPort":4000,"token":"t"})", {4000, "t"}}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(Descriptor, IsReadAfreshBelowTheHomeDirectory) {
  plovane::testing::TempDir home;
  // No descriptor exists yet, which must give the fallback and not a failure.
  EXPECT_EQ(resolveEndpoint(home.path().string()), kFallback);

  const std::filesystem::path descriptor = home.path() / "Library/Application Support/Plovane/ipc.json";
  EXPECT_EQ(descriptorPath(home.path().string()), descriptor.string());
  std::filesystem::create_directories(descriptor.parent_path());
  ASSERT_TRUE(writeFileAtomically(descriptor.string(), R"({"httpPort":4001,"token":"a"})", 0600));
  EXPECT_EQ(resolveEndpoint(home.path().string()), (BridgeEndpoint{4001, "a"}));
  // The new text has no token, so the expected nullopt proves that neither the port 4001 nor the
  // token a of the earlier call is remembered.
  ASSERT_TRUE(writeFileAtomically(descriptor.string(), R"({"httpPort":4002})", 0600));
  EXPECT_EQ(resolveEndpoint(home.path().string()), (BridgeEndpoint{4002, std::nullopt}));
}

}  // namespace
}  // namespace plovane::safari
