#pragma once
// Runs the real PlovaneSafari against the real desktop stand-in. PlovaneSafari looks for
// ipc.json in the user database's home directory; each run gets a private mount namespace in
// which a temporary folder is mounted over that directory, so the real one is never touched.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "temp_dir.h"

namespace plovane::safari::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline const std::string kBin = PLOVANE_BIN_DIR;

// A child with its standard input and output on pipes (standard error inherited).
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (pipes) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
      } else {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  ~Child() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& text) { ASSERT_TRUE(writeAll(input_, text)); }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line of output, or nothing at the end of output or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for the exit status (-1 when killed or not done within `limit`).
  int wait(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

inline std::string homeFromUserDatabase() {
  passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Whether this machine lets the tests mount over the home directory in a private namespace.
inline bool canIsolateHome() {
  if (::geteuid() != 0 || homeFromUserDatabase().empty()) return false;
  Child probe({"unshare", "-m", "--propagation", "private", "true"}, false);
  return probe.wait() == 0;
}

inline json::object readJson(const fs::path& path) {
  auto text = readWholeFile(path.string());
  return text ? json::parse(*text).as_object() : json::object{};
}

inline std::vector<json::object> recordLines(const fs::path& record, const char* transport = "http") {
  std::vector<json::object> lines;
  auto read = readWholeFile(record.string());
  std::string text = read ? *read : std::string();
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
  for (std::string line; std::getline(in, line);) {
    auto object = json::parse(line).as_object();
    if (auto* t = object.if_contains("transport"); t && t->is_string() && t->get_string() == transport) lines.push_back(object);
  }
  return lines;
}

// A desktop stand-in that the test starts and stops.
class Desktop {
 public:
  Desktop(const fs::path& folder, std::vector<std::string> extra) : folder_(folder) {
    std::vector<std::string> argv = {kBin + "/plovane-desktop-standin", "--data-dir", (folder / "data").string(),
                                     "--ready-file", (folder / "ready.json").string(), "--record",
                                     record().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, false);
    for (int i = 0; i < 2000 && !fs::exists(folder / "ready.json"); ++i) std::this_thread::sleep_for(5ms);
    ready_ = readJson(folder / "ready.json");
  }
  ~Desktop() {
    ::kill(child_->pid(), SIGTERM);
    child_->wait(5s);
  }
  bool up() const { return !ready_.empty(); }
  std::int64_t httpPort() const { return ready_.at("httpPort").as_int64(); }
  std::string token() const { return std::string(ready_.at("token").as_string()); }
  fs::path record() const { return folder_ / "record.jsonl"; }

 private:
  fs::path folder_;
  std::unique_ptr<Child> child_;
  json::object ready_;
};

// The delivered layout: <temp>/Plovane.app/Contents/PlugIns/PlovaneSafari.appex with a copy of
// the extension's executable, and a home folder that the runs mount over the real one.
class Installation {
 public:
  explicit Installation(const std::string& appIdentifier = "com.plovane.desktop") {
    app_ = temp_.path() / "Plovane.app";
    auto appex = app_ / "Contents" / "PlugIns" / "PlovaneSafari.appex";
    fs::create_directories(appex / "Contents" / "MacOS");
    fs::create_directories(app_ / "Contents" / "MacOS");
    fs::copy_file(kBin + "/PlovaneSafari", appex / "Contents" / "MacOS" / "PlovaneSafari");
    EXPECT_TRUE(platform::writeInfoPlist(app_, {{"CFBundleIdentifier", appIdentifier},
                                               {"CFBundleExecutable", std::string("Plovane")}}));
    EXPECT_TRUE(platform::writeInfoPlist(appex, {{"CFBundleIdentifier", std::string("com.plovane.desktop.safari")},
                                                {"CFBundleExecutable", std::string("PlovaneSafari")}}));
    fs::create_directories(dataDir());
    fs::create_directories(temp_.path() / "launched");
  }

  ~Installation() { stopLaunched(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const fs::path& root() const { return temp_.path(); }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path dataDir() const { return home() / "Library" / "Application Support" / "Plovane"; }
  fs::path launched() const { return temp_.path() / "launched"; }
  fs::path extensionExecutable() const {
    return app_ / "Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari";
  }

  void writeDescriptor(const std::string& text) const {
    ASSERT_TRUE(writeFileAtomically((dataDir() / "ipc.json").string(), text, 0600));
  }
  void pointAt(const Desktop& desktop) const {
    writeDescriptor(R"({"version":1,"port":1,"httpPort":)" + std::to_string(desktop.httpPort()) +
                    R"(,"pid":1,"token":")" + desktop.token() + R"("})");
  }

  // The desktop application's executable: a stand-in that writes ipc.json into the home that
  // the extension sees, with `options` added.
  void installDesktopApplication(const std::string& options) const {
    std::string script = "#!/bin/sh\nexec '" + kBin + "/plovane-desktop-standin' --data-dir '" + dataDir().string() +
                         "' --ready-file '" + (launched() / "ready.json").string() + "' --record '" +
                         (launched() / "record.jsonl").string() + "' " + options + "\n";
    writeExecutable(script);
  }
  void writeExecutable(const std::string& script) const {
    ASSERT_TRUE(writeFileAtomically((app_ / "Contents/MacOS/Plovane").string(), script, 0755));
  }
  // Stops a desktop application that a launch started (it runs detached, in its own session).
  void stopLaunched() const {
    auto ready = readJson(launched() / "ready.json");
    if (auto* pid = ready.if_contains("pid")) ::kill(static_cast<pid_t>(pid->as_int64()), SIGTERM);
    fs::remove(launched() / "ready.json");
  }

  // Starts the extension with the temporary home mounted over the user database's home;
  // its standard error goes to `errorFile` when one is named.
  std::unique_ptr<Child> start(const fs::path& errorFile = "/dev/stderr") const {
    return std::make_unique<Child>(
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" \"$1\" && exec \"$2\" 2>\"$3\"", home().string(),
                                 homeFromUserDatabase(), extensionExecutable().string(), errorFile.string()},
        true);
  }

 private:
  plovane::testing::TempDir temp_{"plovane-safari-e2e"};
  fs::path app_;
};

inline std::string requestLine(int number, const std::string& message) {
  return R"({"request":)" + std::to_string(number) + R"(,"inputItems":[{"userInfo":{"message":)" + message + "}}]}\n";
}

struct Completion {
  std::int64_t request = -1;
  std::int64_t status = 0;
  std::string body;
};

inline std::optional<Completion> readCompletion(Child& extension, std::chrono::milliseconds limit = 30s) {
  auto line = extension.readLine(limit);
  if (!line) return std::nullopt;
  auto object = json::parse(*line).as_object();
  const auto& items = object.at("items").as_array();
  EXPECT_EQ(items.size(), 1u);
  const auto& message = items.at(0).at("userInfo").at("message").as_object();
  return Completion{object.at("request").as_int64(), message.at("status").as_int64(),
                    std::string(message.at("body").as_string())};
}

// Sends one message and waits for its completion.
inline Completion roundTrip(Child& extension, const std::string& message, int number = 1) {
  extension.write(requestLine(number, message));
  auto completion = readCompletion(extension);
  if (!completion) ADD_FAILURE() << "no completion for " << message;
  return completion.value_or(Completion{});
}

inline std::vector<std::pair<std::string, std::string>> headersOf(const json::object& line) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : line.at("headers").as_array())
    headers.emplace_back(std::string(h.at(0).as_string()), std::string(h.at(1).as_string()));
  return headers;
}

#define PLOVANE_REQUIRE_ISOLATION()                                                          \
  if (!::plovane::safari::e2e::canIsolateHome())                                             \
  GTEST_SKIP() << "needs root and unshare -m to keep the real home directory untouched"

}  // namespace plovane::safari::e2e
