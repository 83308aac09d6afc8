// The real PlovaneSafari against desktop applications that never finish an answer.

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "build_kind.h"
#include "e2e_support.h"
#include "loopback_peer.h"

namespace plovane::safari::e2e {
namespace {

TEST(SafariHostilePeerEndToEnd, AnswerPartsThatNeverEndAreRefusedQuicklyInLittleMemory) {
  PLOVANE_REQUIRE_ISOLATION();
  Installation installation;
  // One process for every case: its peak memory covers them all.
  auto extension = installation.start();
  int number = 0;
  for (const NeverEndingPart& c : neverEndingParts()) {
    SCOPED_TRACE(c.part);
    LoopbackPeer peer(flooding(c.prefix, c.unit));
    installation.writeDescriptor(R"({"httpPort":)" + std::to_string(peer.port()) + "}");
    const auto start = std::chrono::steady_clock::now();
    auto reply = roundTrip(*extension, R"({"route":"/version","method":"GET"})", ++number);
    EXPECT_EQ(reply.status, 503);
    // Well before the 5 s that a whole attempt may last (the line is never idle for 3 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "refused at the part's limit, not the time limit";
  }
  extension->closeInput();
  rusage usage{};
  auto status = extension->waitExit(30s, &usage);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  if (plovane::testing::kMemoryIsMeasurable) {
    EXPECT_LT(usage.ru_maxrss, 16 * 1024) << "peak resident memory in KiB";
  }
}

}  // namespace
}  // namespace plovane::safari::e2e
