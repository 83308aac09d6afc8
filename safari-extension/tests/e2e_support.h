#pragma once
// Runs the real PlovaneSafari against the real desktop stand-in. PlovaneSafari looks for
// ipc.json in the user database's home directory; each run gets a private mount namespace in
// which a temporary folder is mounted over that directory, so the real one is never touched.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_standin.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/home_directory.h"
#include "system_calls.h"
#include "temp_dir.h"

namespace plovane::safari::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using plovane::testing::ChildOptions;
using plovane::testing::ChildProcess;
using plovane::testing::DesktopStandin;
using plovane::testing::StandinFiles;
using plovane::testing::Stream;

inline const std::string kBin = PLOVANE_BIN_DIR;

// The unshare tool, found in PATH (the child-process helper runs programs by path).
inline std::string unshareProgram() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::string_view folder = folders.substr(0, folders.find(':'));
    const fs::path candidate = fs::path(folder) / "unshare";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
  }
  return "unshare";
}

// Whether this machine lets the tests mount over the home directory in a private namespace.
inline bool canIsolateHome() {
  if (::geteuid() != 0 || platform::homeFromUserDatabase().empty()) return false;
  ChildOptions probe;
  probe.argv = {unshareProgram(), "-m", "--propagation", "private", "true"};
  probe.input = Stream::null;
  probe.output = Stream::null;
  return ChildProcess(std::move(probe)).exitCode() == 0;
}

// A desktop stand-in that the test starts and stops, its files in `folder`.
inline DesktopStandin startDesktop(const fs::path& folder, std::vector<std::string> extra) {
  return DesktopStandin(StandinFiles::in(folder), std::move(extra));
}

// Waits until the stand-in's record satisfies `seen` (each new line is an event to look at).
template <typename Predicate>
bool awaitRecord(const DesktopStandin& desktop, Predicate seen, std::chrono::milliseconds limit = 30s) {
  return plovane::testing::awaitInFolder(desktop.files().recordFile.parent_path(),
                                         [&] { return seen(desktop.recordLines("http")); }, limit);
}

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
  const fs::path& app() const { return app_; }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path dataDir() const { return home() / "Library" / "Application Support" / "Plovane"; }
  fs::path extensionExecutable() const {
    return app_ / "Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari";
  }
  // The files of the desktop application that a launch starts: ipc.json in the home that the
  // extension sees.
  StandinFiles launchedFiles() const {
    return {dataDir(), temp_.path() / "launched" / "ready.json", temp_.path() / "launched" / "record.jsonl"};
  }
  DesktopStandin launched() const { return DesktopStandin::startedElsewhere(launchedFiles()); }

  void writeDescriptor(const std::string& text) const {
    ASSERT_TRUE(writeFileAtomically((dataDir() / "ipc.json").string(), text, 0600));
  }
  void pointAt(const DesktopStandin& desktop) const {
    writeDescriptor(R"({"version":1,"port":1,"httpPort":)" + std::to_string(desktop.httpPort()) +
                    R"(,"pid":1,"token":")" + desktop.token() + R"("})");
  }

  // The desktop application's executable: a stand-in with `options` added.
  void installDesktopApplication(const std::string& options) const {
    std::string script = "#!/bin/sh\nexec '" + DesktopStandin::programPath() + "'";
    for (const auto& argument : DesktopStandin::arguments(launchedFiles())) script += " '" + argument + "'";
    writeExecutable(script + " " + options + "\n");
  }
  void writeExecutable(const std::string& script) const {
    ASSERT_TRUE(writeFileAtomically((app_ / "Contents/MacOS/Plovane").string(), script, 0755));
  }
  // Stops a desktop application that a launch started (it runs detached, in its own session).
  void stopLaunched() const {
    auto started = launched();
    if (started.awaitReady(0ms)) started.stop();
    fs::remove(launchedFiles().readyFile);
  }

  // Starts the extension with the temporary home mounted over the user database's home;
  // its standard error goes to `errorFile` when one is named.
  std::unique_ptr<ChildProcess> start(const fs::path& errorFile = "/dev/stderr") const {
    ChildOptions options;
    options.argv = {unshareProgram(), "-m", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$0\" \"$1\" && exec \"$2\" 2>\"$3\"", home().string(),
                    platform::homeFromUserDatabase(), extensionExecutable().string(), errorFile.string()};
    return std::make_unique<ChildProcess>(std::move(options));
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

inline std::optional<Completion> readCompletion(ChildProcess& extension, std::chrono::milliseconds limit = 30s) {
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
inline Completion roundTrip(ChildProcess& extension, const std::string& message, int number = 1) {
  EXPECT_TRUE(extension.write(requestLine(number, message)));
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
