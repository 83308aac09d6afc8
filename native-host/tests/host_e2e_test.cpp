// The real plovane-native-host binary, driven through pipes as a browser drives it, against the
// real desktop stand-in (plovane-desktop-standin).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "build_kind.h"
#include "fake_desktop.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/bundle.h"
#include "temp_dir.h"
#include "test_support.h"

extern char** environ;

namespace fs = std::filesystem;
namespace json = boost::json;
using plovane::UniqueFd;
using plovane::host::testing::frame;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHostPath = PLOVANE_BIN_DIR "/plovane-native-host";
const std::string kStandinPath = PLOVANE_BIN_DIR "/plovane-desktop-standin";
const std::string kExtension = "abcdefghijklmnopabcdefghijklmnop";

pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// The host as a child with its three standard streams on pipes.
class HostProcess {
 public:
  HostProcess(const fs::path& dataDir, std::vector<std::string> extraEnv = {},
              std::vector<std::string> arguments = {"chrome-extension://" + kExtension + "/"}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env = {"PLOVANE_USER_DATA_DIR=" + dataDir.string(), "HOME=/nonexistent",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {kHostPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = spawnWith(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
    if (pid_ < 0) throw std::runtime_error("spawn host");
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& bytes) { ASSERT_TRUE(plovane::writeAll(stdin_.get(), bytes)); }
  void closeInput() { stdin_.reset(); }
  void closeOutput() { stdout_.reset(); }

  // The next reply's payload, or nothing if none arrives within `timeout` or output ends.
  std::optional<std::string> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    std::string header;
    if (!readExactly(header, 4, deadline)) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t n = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::size_t>(h[3]) << 24;
    std::string payload;
    if (!readExactly(payload, n, deadline)) return std::nullopt;
    return payload;
  }

  // True when standard output ends without more bytes.
  bool outputEnds() {
    std::string rest;
    return !readExactly(rest, 1, Clock::now() + std::chrono::seconds(10)) && rest.empty();
  }

  // Waits for the exit; the raw wait status, and the child's resource use when asked.
  int waitExit(rusage* usage = nullptr) {
    int status = -1;
    ::wait4(pid_, &status, 0, usage);
    pid_ = -1;
    return status;
  }

  std::string standardError() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stderr_.get(), buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

 private:
  bool readExactly(std::string& into, std::size_t n, Clock::time_point deadline) {
    while (into.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{stdout_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[65536];
      const ssize_t got = ::read(stdout_.get(), buffer, std::min(sizeof buffer, n - into.size()));
      if (got <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd stdin_, stdout_, stderr_;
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

std::string awaitFile(const fs::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (auto text = plovane::readWholeFile(path.string()); text && !text->empty()) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

std::vector<json::object> recordLines(const fs::path& record) {
  std::vector<json::object> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line).as_object());
  return lines;
}

// A desktop stand-in started by the test and stopped when the test ends. Its pid is read from
// its ready file, so a stand-in started by the host through the opener is stopped too.
class Desktop {
 public:
  // Starts one now, with `options` after the data directory, ready file and record.
  static Desktop start(const fs::path& dir, std::vector<std::string> options = {}) {
    Desktop desktop(dir);
    std::vector<std::string> argv = {kStandinPath, "--data-dir", dir.string(), "--ready-file",
                                     desktop.ready_.string(), "--record", desktop.record_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawnWith(argv, {"PATH=/usr/bin:/bin"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid, 0);
    desktop.child_ = pid;
    desktop.awaitReady();
    return desktop;
  }
  // One that the host will start: the paths are known, nothing runs yet.
  static Desktop later(const fs::path& dir) { return Desktop(dir); }

  Desktop(Desktop&& other) noexcept
      : ready_(other.ready_), record_(other.record_), pid_(std::exchange(other.pid_, -1)),
        child_(std::exchange(other.child_, -1)) {}
  ~Desktop() { stop(); }

  void awaitReady() {
    const std::string ready = awaitFile(ready_);
    ASSERT_FALSE(ready.empty()) << "the desktop stand-in did not come up";
    const json::object info = json::parse(ready).as_object();
    pid_ = static_cast<pid_t>(info.at("pid").as_int64());
    port_ = static_cast<int>(info.at("port").as_int64());
  }
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    else if (pid_ > 0) {
      for (int i = 0; i < 200 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = child_ = -1;
  }
  int port() const { return port_; }
  const fs::path& readyFile() const { return ready_; }
  const fs::path& recordFile() const { return record_; }

 private:
  explicit Desktop(const fs::path& dir) : ready_(dir / "standin.ready"), record_(dir / "standin.record") {}
  fs::path ready_, record_;
  pid_t pid_ = -1;
  pid_t child_ = -1;
  int port_ = 0;
};

// Plovane.app whose executable starts the stand-in with `options`; the data directory comes from
// the environment that the host passes on.
fs::path makeBundle(const fs::path& dir, const Desktop& desktop, const std::string& options) {
  const fs::path bundle = dir / "Plovane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  EXPECT_TRUE(plovane::platform::writeInfoPlist(bundle, {{"CFBundleExecutable", std::string("Plovane")},
                                                         {"CFBundleIdentifier", std::string("com.plovane.desktop")}}));
  const fs::path executable = bundle / "Contents/MacOS/Plovane";
  std::ofstream(executable) << "#!/bin/sh\nexec " << kStandinPath << " --ready-file " << desktop.readyFile()
                            << " --record " << desktop.recordFile() << " " << options << " \"$@\"\n";
  fs::permissions(executable, fs::perms::owner_all);
  return bundle;
}

// Children of `parent` that have exited and were never reaped.
int zombieChildren(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so parse after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state == 'Z') ++zombies;
  }
  return zombies;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  Desktop desktop = Desktop::start(dir_.path(), {"--token", "tok<&>"});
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

  const auto lines = recordLines(desktop.recordFile());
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

TEST_F(HostEndToEnd, ClosedOutputEndsTheHostWithStatusZero) {
  HostProcess host(dir_.path());
  host.closeOutput();
  host.send(frame(R"({"route":"/ping"})"));
  const int status = host.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(HostEndToEnd, SilentDesktopIsUnavailableAfterTheExchangeDeadline) {
  Desktop desktop = Desktop::start(dir_.path(), {"--framed-mode", "hang"});
  HostProcess host(dir_.path());
  const auto start = Clock::now();
  host.send(frame(R"({"route":"/ping"})"));
  EXPECT_EQ(parseReply(host.readReply().value_or("{}")).status, 503);
  EXPECT_GE(secondsSince(start), 3.9);
  EXPECT_LT(secondsSince(start), 7.0);
}

TEST_F(HostEndToEnd, DesktopErrorsArePassedOnNotRetried) {
  Desktop desktop = Desktop::start(dir_.path(), {"--token", "right"});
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
  const auto start = Clock::now();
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
  Desktop desktop = Desktop::later(dir_.path());
  const fs::path bundle = makeBundle(dir_.path(), desktop, "--start-delay-ms 1200");
  HostProcess host(dir_.path(), {"PLOVANE_APP_PATH=" + bundle.string()});
  const auto start = Clock::now();
  host.send(frame(R"({"route":"/capture","body":{"url":"https://example.test/a?b=1&c=2"}})"));
  auto reply = host.readReply();
  desktop.awaitReady();  // from here the stand-in is stopped when the test ends
  ASSERT_TRUE(reply);
  const Reply r = parseReply(*reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true,"route":"/capture"})"));
  EXPECT_GE(secondsSince(start), 1.2);  // it was not there at first

  const auto lines = recordLines(desktop.recordFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("event").as_string(), "start");
  const auto& argv = lines[0].at("argv").as_array();
  EXPECT_EQ(argv.back().as_string(), "--from-host");
  const std::string raw(lines[1].at("raw").as_string());
  EXPECT_NE(raw.find(R"("body":{"url":"https://example.test/a?b=1\u0026c=2"})"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\"old\""), std::string::npos);  // the new descriptor's token was used
  EXPECT_EQ(zombieChildren(host.pid()), 0);  // the opener, long gone, was reaped
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(HostEndToEnd, BundleThatNeverComesUpIsUnavailableAfterTheRetryWindow) {
  // A bundle the opener cannot open (no Info.plist): the host does not notice and keeps trying.
  fs::create_directories(dir_ / "Broken.app");
  HostProcess host(dir_.path(), {"PLOVANE_APP_PATH=" + (dir_ / "Broken.app").string()});
  const auto start = Clock::now();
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
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"sparse 2 GiB file",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"port":1,"token":"t"})";
         ASSERT_EQ(::truncate(p.c_str(), 2LL << 30), 0);
       }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"socket",
       [](const fs::path& p) {
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
      {"link loop", [](const fs::path& p) {
         fs::create_symlink(p.string() + ".b", p);
         fs::create_symlink(p, p.string() + ".b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plovane::testing::TempDir dataDir("plovane-host-hostile");
    c.make(dataDir.path() / "ipc.json");
    HostProcess host(dataDir.path());
    const auto start = Clock::now();
    host.send(frame(R"({"route":"/ping"})"));
    EXPECT_EQ(host.readReply(std::chrono::seconds(5)),
              R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})");
    EXPECT_LT(secondsSince(start), 1.0);
    host.closeInput();
    rusage usage{};
    EXPECT_EQ(host.waitExit(&usage), 0);
    if (plovane::testing::kMemoryIsMeasurable) {
      EXPECT_LT(usage.ru_maxrss, 8 * 1024) << "peak resident KiB";
    }
    EXPECT_EQ(host.standardError(), "");
  }
}

// An answer that fits the desktop link but escapes to more than the browser takes becomes
// the unavailable reply, and the next message is answered as usual.
TEST_F(HostEndToEnd, AnswerThatEscapesPastTheBrowsersLimitLeavesThePortUsable) {
  Desktop desktop = Desktop::start(dir_.path());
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
