// Descriptor cases that send the bridge to its fixed port 37651: a desktop stand-in listens
// there, and the port and headers it received show what the bridge made of each descriptor.
// These tests hold the port: CTest runs them under a resource lock.

#include <gtest/gtest.h>

#include <fstream>

#include "build_kind.h"
#include "e2e_support.h"
#include "hostile_files.h"
#include "system_calls.h"

namespace plovane::safari::e2e {
namespace {

struct DescriptorCase {
  const char* name;
  std::optional<std::string> descriptor;  // nullopt: no file at all
  bool expectSecret;
};

TEST(SafariDescriptorEndToEnd, EachDescriptorLeadsToItsPortAndSecret) {
  PLOVANE_REQUIRE_ISOLATION();
  Installation installation;
  // The stand-in at the fixed port; `other` shows the port that a usable descriptor names.
  fs::create_directories(installation.root() / "fixed");
  fs::create_directories(installation.root() / "other");
  auto fixed = startDesktop(installation.root() / "fixed", {"--http-port", "37651", "--token", "tok", "--no-secret-check"});
  auto other = startDesktop(installation.root() / "other", {"--token", "tok", "--no-secret-check"});
  ASSERT_TRUE(fixed.up()) << "port 37651 is taken";
  ASSERT_TRUE(other.up());
  const std::string otherPort = std::to_string(other.httpPort());

  const std::vector<DescriptorCase> cases = {
      {"no descriptor", std::nullopt, false},
      {"port 0 with a token", R"({"httpPort":0,"token":"tok"})", false},
      {"no port with a token", R"({"token":"tok"})", true},
      {"port 70000", R"({"httpPort":70000,"token":"tok"})", false},
      {"port as text", R"({"httpPort":")" + otherPort + R"(","token":"tok"})", false},
      {"array at the top", R"([{"httpPort":)" + otherPort + R"(,"token":"tok"}])", false},
      {"not JSON", "httpPort=1", false},
  };
  // One extension process for all: the descriptor is read afresh for every message.
  auto extension = installation.start();
  int number = 0;
  for (const auto& c : cases) {
    fs::remove(installation.dataDir() / "ipc.json");
    if (c.descriptor) installation.writeDescriptor(*c.descriptor);
    auto reply = roundTrip(*extension, R"({"route":"/version","method":"GET"})", ++number);
    EXPECT_EQ(reply.status, 200) << c.name;
    auto seen = fixed.recordLines("http");
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(number)) << c.name;
    EXPECT_EQ(seen.back().at("port").to_number<int>(), 37651) << c.name;
    auto headers = headersOf(seen.back());
    bool secret = std::any_of(headers.begin(), headers.end(),
                              [](const auto& h) { return h.first == "X-Plovane-Bridge-Secret"; });
    EXPECT_EQ(secret, c.expectSecret) << c.name;
  }

  // An empty token goes to the named port without a secret; a usable one is sent.
  for (const auto& [token, expectSecret] : {std::pair{"", false}, std::pair{"tok", true}}) {
    installation.writeDescriptor(R"({"httpPort":)" + otherPort + R"(,"token":")" + token + "\"}");
    auto reply = roundTrip(*extension, R"({"route":"/version","method":"GET"})", ++number);
    EXPECT_EQ(reply.status, 200);
    auto headers = headersOf(other.recordLines("http").back());
    bool secret = std::any_of(headers.begin(), headers.end(),
                              [](const auto& h) { return h.first == "X-Plovane-Bridge-Secret"; });
    EXPECT_EQ(secret, expectSecret) << "token '" << token << "'";
  }
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
}

// Whatever sits at ipc.json's path, the bridge goes to its fixed port without a secret at
// once: it never waits on the file, and never reads more of it than a descriptor can be.
TEST(SafariDescriptorEndToEnd, HostileDescriptorPathsFallBackAtOnce) {
  PLOVANE_REQUIRE_ISOLATION();
  Installation installation;
  fs::create_directories(installation.root() / "fixed");
  auto fixed = startDesktop(installation.root() / "fixed", {"--http-port", "37651", "--token", "tok", "--no-secret-check"});
  ASSERT_TRUE(fixed.up()) << "port 37651 is taken";

  const fs::path errors = installation.root() / "stderr";
  auto extension = installation.start(errors);
  int number = 0;
  for (const auto& hostile : plovane::testing::hostileFiles(R"({"httpPort":1,"token":"tok"})")) {
    SCOPED_TRACE(hostile.name);
    const fs::path descriptor = installation.dataDir() / "ipc.json";
    fs::remove_all(descriptor);
    fs::remove_all(descriptor.string() + ".b");
    hostile.make(descriptor);
    const auto start = std::chrono::steady_clock::now();
    auto reply = roundTrip(*extension, R"({"route":"/version","method":"GET"})", ++number);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(reply.status, 200);
    auto seen = fixed.recordLines("http");
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(number));
    auto headers = headersOf(seen.back());
    EXPECT_TRUE(std::none_of(headers.begin(), headers.end(),
                             [](const auto& h) { return h.first == "X-Plovane-Bridge-Secret"; }));
  }
  const long peak = plovane::testing::peakMemoryKiB(extension->pid());
  EXPECT_GT(peak, 0);
  if (plovane::testing::kMemoryIsMeasurable) {
    EXPECT_LT(peak, 8 * 1024) << "peak resident KiB";
  }
  extension->closeInput();
  EXPECT_EQ(extension->exitCode(), 0);
  std::ifstream errorText(errors);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errorText), {}), "");
}

}  // namespace
}  // namespace plovane::safari::e2e
