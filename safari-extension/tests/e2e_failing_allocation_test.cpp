// The real PlovaneSafari with allocations failing around its first messages: an allocator that
// fails on request is preloaded, and swept over every allocation of the process's start and
// its first three messages.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e_support.h"

namespace plovane::safari::e2e {
namespace {

#ifdef PLOVANE_FAILING_MALLOC

// A message answered by the desktop, one refused at once, and one that reaches the desktop
// after the route policy re-serialised its body.
const std::string kMessages = requestLine(1, R"({"route":"/version","method":"GET"})") +
                              requestLine(2, R"({"route":"/nowhere","method":"GET"})") +
                              requestLine(3, R"({"route":"/capture","method":"POST","body":{"url":"https://a.example/"}})");

// The end of input to the end of the process: the runtime's grace period (10 s) and some room.
constexpr auto kEndLimit = 15s;

struct SweepRun {
  enum class End { exited, failedToStart, crashed, hung } end = End::exited;
  int signal = 0;
  std::map<std::int64_t, std::int64_t> statuses;  // request -> status
  bool completedTwice = false;
  std::string errorOutput;
};

// Runs the extension on the three messages, its allocations failing from number `failAfter`
// (none when negative) for `failCount` in a row; `countFile` receives the number it made.
SweepRun runFailing(const Installation& installation, long failAfter, long failCount, const fs::path& countFile) {
  const fs::path errorFile = installation.root() / "stderr";
  ChildOptions options;
  options.argv = {unshareProgram(), "-m", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$0\" \"$1\" && LD_PRELOAD=\"$4\" PLOVANE_FAIL_AFTER=\"$5\" PLOVANE_FAIL_COUNT=\"$6\" "
                  "PLOVANE_ALLOCATIONS_FILE=\"$7\" exec \"$2\" 2>\"$3\"",
                  installation.home().string(), platform::homeFromUserDatabase(),
                  installation.extensionExecutable().string(), errorFile.string(), PLOVANE_FAILING_MALLOC,
                  std::to_string(failAfter), std::to_string(failCount), countFile.string()};
  ChildProcess extension(std::move(options));
  SweepRun run;
  EXPECT_TRUE(extension.write(kMessages));
  extension.closeInput();
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (auto line = extension.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
    auto object = json::parse(*line).as_object();
    const auto request = object.at("request").as_int64();
    if (run.statuses.contains(request)) run.completedTwice = true;
    run.statuses[request] =
        object.at("items").at(0).at("userInfo").at("message").at("status").as_int64();
  }
  auto status = extension.waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  if (!status) {
    run.end = SweepRun::End::hung;
    extension.signal(SIGKILL);
    (void)extension.waitExit();
  } else if (WIFSIGNALED(*status)) {
    run.end = SweepRun::End::crashed;
    run.signal = WTERMSIG(*status);
  } else if (WEXITSTATUS(*status) == 1) {
    run.end = SweepRun::End::failedToStart;
  }
  if (auto text = readWholeFile(errorFile.string())) run.errorOutput = *text;
  return run;
}

long allocationsMade(const fs::path& countFile) {
  auto text = readWholeFile(countFile.string());
  return text ? std::stol(*text) : -1;
}

TEST(SafariFailingAllocationEndToEnd, NoMessageIsAnsweredTwiceAndTheProcessAlwaysEnds) {
  PLOVANE_REQUIRE_ISOLATION();
  Installation installation;
  auto desktop = startDesktop(installation.root(), {});
  ASSERT_TRUE(desktop.up());
  installation.pointAt(desktop);
  const fs::path countFile = installation.root() / "allocations";

  SweepRun clean = runFailing(installation, -1, 1, countFile);
  ASSERT_EQ(clean.end, SweepRun::End::exited);
  ASSERT_EQ(clean.statuses, (std::map<std::int64_t, std::int64_t>{{1, 200}, {2, 400}, {3, 200}}));
  const long total = allocationsMade(countFile);
  ASSERT_GT(total, 0);

  // Every allocation of the run, each failing once and, every fourth point, eight in a row.
  std::map<std::string, std::vector<long>> crashes;  // signal -> fault points
  std::vector<long> dropped;
  int points = 0;
  for (long at = 0; at < total; ++at) {
    const long count = at % 4 == 3 ? 8 : 1;
    SweepRun run = runFailing(installation, at, count, countFile);
    ++points;
    SCOPED_TRACE("allocation " + std::to_string(at) + " failing, " + std::to_string(count) + " in a row");
    EXPECT_NE(run.end, SweepRun::End::hung) << "the process did not end within the grace period";
    EXPECT_FALSE(run.completedTwice);
    for (const auto& [request, status] : run.statuses) {
      EXPECT_TRUE(request >= 1 && request <= 3) << request;
      EXPECT_TRUE(status == 200 || status == 400 || status == 503) << status;
    }
    if (run.end == SweepRun::End::crashed) crashes[strsignal(run.signal)].push_back(at);
    if (run.end == SweepRun::End::exited && run.statuses.size() < 3) dropped.push_back(at);
    if (run.end == SweepRun::End::failedToStart) {
      EXPECT_TRUE(run.statuses.empty());
    }
    if (run.end != SweepRun::End::crashed) {
      EXPECT_EQ(run.errorOutput, "") << "nothing on standard error";
    }
  }
  // What the libraries cannot survive is listed, not hidden (see the README).
  std::cout << "fault points: " << points << " over " << total << " allocations\n";
  for (const auto& [signal, at] : crashes) {
    std::cout << "  crashed (" << signal << ") at " << at.size() << ":";
    for (long point : at) std::cout << " " << point;
    std::cout << "\n";
  }
  std::cout << "  a message without completion at " << dropped.size() << ":";
  for (long point : dropped) std::cout << " " << point;
  std::cout << "\n";
}

#else

TEST(SafariFailingAllocationEndToEnd, NoMessageIsAnsweredTwiceAndTheProcessAlwaysEnds) {
  GTEST_SKIP() << "the failing allocator is not built into sanitizer builds";
}

#endif

}  // namespace
}  // namespace plovane::safari::e2e
