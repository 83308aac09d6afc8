// The real plovane-native-host binary, driven through pipes as a browser drives it, against the
// real desktop stand-in (plovane-desktop-standin).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_kind.h"
#include "child_process.h"
#include "desktop_standin.h"
#include "fake_desktop.h"
#include "hostile_files.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/bundle.h"
#include "system_calls.h"
#include "temp_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using plovane::UniqueFd;
using plovane::host::testing::frame;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kHostPath = PLOVANE_BIN_DIR "/plovane-native-host";
const std::string kStandinPath = plovane::testing::DesktopStandin::programPath();
const std::string kExtension = "abcdefghijklmnopabcdefghijklmnop";

// The host as a child with its three standard streams on pipes, started as a browser starts it.
class HostProcess {
 public:
  HostProcess(const fs::path& dataDir, std::vector<std::string> extraEnv = {},
              std::vector<std::string> arguments = {"chrome-extension://" + kExtension + "/"})
      : child_(options(dataDir, std::move(extraEnv), std::move(arguments))) {}

  pid_t pid() const { return child_.pid(); }
  void send(const std::string& bytes) { ASSERT_TRUE(child_.write(bytes)); }
  void closeInput() { child_.closeInput(); }
  void closeOutput() { child_.closeOutput(); }

  // The next reply's payload, or nothing if none arrives within `timeout` or output ends.
  std::optional<std::string> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = SteadyClock::now() + timeout;
    auto header = child_.readExactly(4, timeout);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const std::size_t n = plovane::host::decodeFrameLength(h);
    return child_.readExactly(n, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
  }

  // True when standard output ends without more bytes.
  bool outputEnds() { return child_.outputEnds(); }

  // Waits for the exit; the raw wait status, and the child's resource use when asked.
  int waitExit(rusage* usage = nullptr) { return child_.waitExit(std::chrono::seconds(60), usage).value_or(-1); }

  std::string standardError() { return child_.readError(); }

 private:
  static plovane::testing::ChildOptions options(const fs::path& dataDir, std::vector<std::string> extraEnv,
                                                std::vector<std::string> arguments) {
    plovane::testing::ChildOptions options;
    options.argv = {kHostPath};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = std::vector<std::string>{"PLOVANE_USER_DATA_DIR=" + dataDir.string(),
                                                   "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    options.environment->insert(options.environment->end(), extraEnv.begin(), extraEnv.end());
    options.error = plovane::testing::Stream::pipe;
    return options;
  }

  plovane::testing::ChildProcess child_;
};

struct Reply {
  std::int64_t status;
  std::string body;
};

Reply parseReply(const std::string& payload) {
  const json::object reply = json::parse(payload).as_object();
  EXPECT_EQ(payload.rfind("{\"body\":", 0), 0u) << "body comes first: " << payload;
  return {reply.at("status").as_int64(), std::string(reply.at("body").as_string())};
}

// The stand-in's files for a test: the data directory is the test's folder itself.
plovane::testing::StandinFiles standinFiles(const fs::path& dir) {
  return {dir, dir / "standin.ready", dir / "standin.record"};
}

using Desktop = plovane::testing::DesktopStandin;

Desktop startDesktop(const fs::path& dir, std::vector<std::string> options = {}) {
  Desktop desktop(standinFiles(dir), std::move(options));
  EXPECT_TRUE(desktop.up()) << "the desktop stand-in did not come up";
  return desktop;
}

// Plovane.app whose executable starts the stand-in with `options`; the data directory comes from
// the environment that the host passes on.
fs::path makeBundle(const fs::path& dir, const Desktop& desktop, const std::string& options) {
  const fs::path bundle = dir / "Plovane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  EXPECT_TRUE(plovane::platform::writeInfoPlist(bundle, {{"CFBundleExecutable", std::string("Plovane")},
                                                         {"CFBundleIdentifier", std::string("com.plovane.desktop")}}));
  const fs::path executable = bundle / "Contents/MacOS/Plovane";
  std::ofstream(executable) << "#!/bin/sh\nexec " << kStandinPath << " --ready-file " << desktop.files().readyFile
                            << " --record " << desktop.files().recordFile << " " << options << " \"$@\"\n";
  fs::permissions(executable, fs::perms::owner_all);
  return bundle;
}

double secondsSince(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

int closedPort() {
  plovane::host::testing::FakeDesktop gone("");
  return gone.port();
}

}  // namespace

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kStandinPath)) << kStandinPath; }
  plovane::testing::TempDir dir_{"plovane-host-e2e"};
};

TEST_F(HostEndToEnd, RelaysMessagesInOrderWithTokenAndCaller) {
  Desktop desktop = startDesktop(dir_.path(), {"--token", "tok<&>"});
  HostProcess host(dir_.path());
  std::string stream;
  const int count = 40;
  for (int i = 0; i < count; ++i) stream += frame(R"({"id":")" + std::to_string(i) + R"(","route":"/echo"})");
  stream += frame(R"({"route":"/ping","body": { "x" : "<a>" },"part":0,"Method":"GET"})");
  host.send(stream);
  for (int i = 0; i < count; ++i) {
    auto reply = host.readReply();
    ASSERT_TRUE(reply) << i;
    const Reply r = parseReply(*reply);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).as_object().at("id").as_string(), std::to_string(i));
  }
  auto ping = host.readReply();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, R"({"body":"{\"ok\":true,\"pong\":true}","status":200})");
  host.closeInput();
  EXPECT_TRUE(host.outputEnds());
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.standardError(), "");

  const auto lines = desktop.recordLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(count + 2));  // start event + envelopes
  EXPECT_EQ(lines[1].at("raw").as_string(),
            R"({"id":"0","token":"tok\u003c\u0026\u003e","extensionId":")" + kExtension +
                R"(","route":"/echo","method":"POST"})");
  EXPECT_EQ(lines.back().at("raw").as_string(),
            R"({"token":"tok\u003c\u0026\u003e","extensionId":")" + kExtension +
                R"(","route":"/ping","method":"GET","body":{"x":"\u003ca\u003e"},"part":0})");
}

TEST_F(HostEndToEnd, FramingFaultsGetTheirFixedReplies) {
  HostProcess host(dir_.path());  // no desktop: every well-formed message gets 503 at once
  host.send(frame(std::string(1024 * 1024 + 1, ' ')) + frame(R"({"route":"/ping"})") + frame("{") +
            frame(std::string(1024 * 1024, ' ') ) + frame("", 0));
  const char* expected[] = {
      R"({"body":"{\"ok\":false,\"error\":\"too-large\"}","status":413})",
      R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})",
      R"({"body":"{\"ok\":false,\"error\":\"invalid-json\"}","status":400})",
      R"({"body":"{\"ok\":false,\"error\":\"invalid-json\"}","status":400})",  // 1 MiB of blanks
      R"({"body":"{\"ok\":false,\"error\":\"read-error\"}","status":400})",    // zero length ends it
  };
  for (const char* payload : expected) EXPECT_EQ(host.readReply(), payload);
  EXPECT_TRUE(host.outputEnds());
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(HostEndToEnd, InputEndingMidFrame) {
  struct Case {
    std::string input;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {std::string("\x05\x00", 2), R"({"body":"{\"ok\":false,\"error\":\"read-error\"}","status":400})"},
      {frame("{}", 10), R"({"body":"{\"ok\":false,\"error\":\"read-error\"}","status":400})"},
      {frame("", 10), std::nullopt},
      {frame("", 5'000'000) + "partial", R"({"body":"{\"ok\":false,\"error\":\"too-large\"}","status":413})"},
  };
  for (const auto& c : cases) {
    HostProcess host(dir_.path());
    host.send(c.input);
    host.closeInput();
    if (c.reply) {
      EXPECT_EQ(host.readReply(), *c.reply);
    }
    EXPECT_TRUE(host.outputEnds());
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.standardError(), "");
  }
}

// Started, as a browser starts it, with SIGPIPE at its default and unblocked, so that a host
// that forgot to ignore it would be killed by its first reply to a closed pipe.
TEST_F(HostEndToEnd, ClosedOutputEndsTheHostWithStatusZero) {
  struct sigaction previousAction {};
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previousAction), 0);
  sigset_t brokenPipe, previousMask;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &brokenPipe, &previousMask), 0);
  HostProcess host(dir_.path());
  ::sigaction(SIGPIPE, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  host.closeOutput();
  host.send(frame(R"({"route":"/ping"})"));
  const int status = host.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(HostEndToEnd, SilentDesktopIsUnavailableAfterTheExchangeDeadline) {
  Desktop desktop = startDesktop(dir_.path(), {"--framed-mode", "hang"});
  HostProcess host(dir_.path());
  const auto start = SteadyClock::now();
  host.send(frame(R"({"route":"/ping"})"));
  EXPECT_EQ(parseReply(host.readReply().value_or("{}")).status, 503);
  EXPECT_GE(secondsSince(start), 3.9);
  EXPECT_LT(secondsSince(start), 7.0);
}

TEST_F(HostEndToEnd, DesktopErrorsArePassedOnNotRetried) {
  Desktop desktop = startDesktop(dir_.path(), {"--token", "right"});
  // A descriptor with the wrong token: the desktop answers 401, which is a reply like any other.
  ASSERT_TRUE(plovane::writeFileAtomically((dir_ / "ipc.json").string(),
                                           R"({"port":)" + std::to_string(desktop.port()) + R"(,"token":"wrong"})", 0600));
  HostProcess host(dir_.path());
  host.send(frame(R"({"route":"/capture"})"));
  const Reply reply = parseReply(host.readReply().value_or("{}"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"ok":false,"error":"unauthorized"})"));
}

TEST_F(HostEndToEnd, MissingDesktopIsUnavailableAtOnceWithoutALaunch) {
  HostProcess host(dir_.path(), {"PLOVANE_APP_PATH=" + (dir_ / "missing.app").string()});
  const auto start = SteadyClock::now();
  // No descriptor; /ping allows no launch, and /capture finds nothing to start (the host's own
  // folder is in no bundle).
  host.send(frame(R"({"route":"/ping"})") + frame(R"({"route":"/capture"})") + frame("null"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parseReply(host.readReply().value_or("{}")).status, 503);
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(HostEndToEnd, CaptureStartsTheDesktopThroughTheOpenerAndRetries) {
  // A stale descriptor names a port where nothing listens; the started desktop writes a new one.
  ASSERT_TRUE(plovane::writeFileAtomically((dir_ / "ipc.json").string(),
                                           R"({"port":)" + std::to_string(closedPort()) + R"(,"token":"old"})", 0600));
  Desktop desktop = Desktop::startedElsewhere(standinFiles(dir_.path()));
  const fs::path bundle = makeBundle(dir_.path(), desktop, "--start-delay-ms 1200");
  HostProcess host(dir_.path(), {"PLOVANE_APP_PATH=" + bundle.string()});
  const auto start = SteadyClock::now();
  host.send(frame(R"({"route":"/capture","body":{"url":"https://example.test/a?b=1&c=2"}})"));
  auto reply = host.readReply();
  ASSERT_TRUE(desktop.awaitReady());  // from here the stand-in is stopped when the test ends
  ASSERT_TRUE(reply);
  const Reply r = parseReply(*reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true,"route":"/capture"})"));
  EXPECT_GE(secondsSince(start), 1.2);  // it was not there at first

  const auto lines = desktop.recordLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("event").as_string(), "start");
  const auto& argv = lines[0].at("argv").as_array();
  EXPECT_EQ(argv.back().as_string(), "--from-host");
  const std::string raw(lines[1].at("raw").as_string());
  EXPECT_NE(raw.find(R"("body":{"url":"https://example.test/a?b=1\u0026c=2"})"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\"old\""), std::string::npos);  // the new descriptor's token was used
  EXPECT_EQ(plovane::testing::unreapedChildren(host.pid()), 0);  // the opener, long gone, was reaped
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(HostEndToEnd, BundleThatNeverComesUpIsUnavailableAfterTheRetryWindow) {
  // A bundle the opener cannot open (no Info.plist): the host does not notice and keeps trying.
  fs::create_directories(dir_ / "Broken.app");
  HostProcess host(dir_.path(), {"PLOVANE_APP_PATH=" + (dir_ / "Broken.app").string()});
  const auto start = SteadyClock::now();
  host.send(frame(R"({"route":"/x","launchApp":true})"));
  EXPECT_EQ(parseReply(host.readReply(std::chrono::seconds(40)).value_or("{}")).status, 503);
  EXPECT_GE(secondsSince(start), 15.0);
  EXPECT_LT(secondsSince(start), 22.0);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.standardError(), "");  // the opener's complaint went to the null device
}

// Whatever sits at ipc.json's path, a message gets the unavailable reply at once, in little
// memory, with nothing on standard error: the host never waits on the file or reads it whole.
TEST_F(HostEndToEnd, HostileDescriptorPathsAreUnavailableAtOnce) {
  constexpr long kPeakKiB = 8 * 1024;
  if (plovane::testing::kMemoryIsMeasurable) {
    // The floor under the bound: a host that reads nothing. Under a user-mode emulator (qemu)
    // it already takes more than the bound, and the emulator's own start is slow.
    HostProcess idle(dir_.path());
    idle.closeInput();
    rusage usage{};
    ASSERT_EQ(idle.waitExit(&usage), 0);
    if (usage.ru_maxrss >= kPeakKiB) {
      GTEST_SKIP() << "a host that reads nothing already peaks at " << usage.ru_maxrss
                   << " KiB here (an emulator?), so neither the memory bound nor the time says anything";
    }
  }
  for (const auto& hostile : plovane::testing::hostileFiles(R"({"port":1,"token":"t"})")) {
    SCOPED_TRACE(hostile.name);
    plovane::testing::TempDir dataDir("plovane-host-hostile");
    hostile.make(dataDir.path() / "ipc.json");
    HostProcess host(dataDir.path());
    const auto start = SteadyClock::now();
    host.send(frame(R"({"route":"/ping"})"));
    EXPECT_EQ(host.readReply(std::chrono::seconds(5)),
              R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})");
    EXPECT_LT(secondsSince(start), 1.0);
    host.closeInput();
    rusage usage{};
    EXPECT_EQ(host.waitExit(&usage), 0);
    if (plovane::testing::kMemoryIsMeasurable) {
      EXPECT_LT(usage.ru_maxrss, kPeakKiB) << "peak resident KiB";
    }
    EXPECT_EQ(host.standardError(), "");
  }
}

// An answer that fits the desktop link but escapes to more than the browser takes becomes
// the unavailable reply, and the next message is answered as usual.
TEST_F(HostEndToEnd, AnswerThatEscapesPastTheBrowsersLimitLeavesThePortUsable) {
  Desktop desktop = startDesktop(dir_.path());
  HostProcess host(dir_.path());
  host.send(frame(R"({"route":"/repeat","body":{"text":"<","count":1000000}})") +
            frame(R"({"route":"/repeat","body":{"text":"x","count":1000000}})") +
            frame(R"({"route":"/ping"})"));
  EXPECT_EQ(host.readReply(), R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})");
  const auto plain = host.readReply();
  ASSERT_TRUE(plain);
  EXPECT_EQ(parseReply(*plain).body.size(), std::string_view(R"({"text":""})").size() + 1000000);
  EXPECT_EQ(host.readReply(), R"({"body":"{\"ok\":true,\"pong\":true}","status":200})");
}
