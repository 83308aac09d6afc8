// Plays the desktop application inside the updater's test bundles (as Contents/MacOS/Plovane).
//
// Every start leaves a record <PLOVANE_FAKE_LOG_DIR>/launch-<pid>.json: the bundle's version,
// the arguments, working directory, environment, where the three standard streams point and
// which descriptors it was started with.
// Then it behaves as Contents/Resources/mode says:
//   healthy        writes <PLOVANE_FAKE_JOB_DIR>/healthy.json with the nonce it was given
//                  ("--plovane-updated=NONCE") and its version, then keeps running
//   wrong-version  the same with version "0.0.0"
//   late-healthy   the same as healthy, one second later
//   silent         keeps running and never writes
//   exit           ends at once
// "Keeps running" is capped at 120 seconds so that a forgotten process goes away by itself.
// It also writes a line to standard output and standard error, which must go nowhere.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "plovane/platform/executable_path.h"
#include "system_calls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string getenvOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything here opens a descriptor of its own.
  boost::json::array descriptors;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) descriptors.emplace_back(fd);

  std::fputs("fake application output\n", stdout);
  std::fputs("fake application error output\n", stderr);
  std::fflush(nullptr);

  const std::string self = plovane::platform::resolvedExecutablePath();
  std::optional<fs::path> bundlePath =
      self.empty() ? std::nullopt : plovane::platform::bundleEnclosingExecutable(self);
  std::string version;
  std::string mode = "healthy";
  if (bundlePath) {
    if (auto bundle = plovane::platform::Bundle::open(*bundlePath)) {
      auto value = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
      if (value && std::holds_alternative<std::string>(*value)) version = std::get<std::string>(*value);
    }
    if (auto text = plovane::readWholeFile((*bundlePath / "Contents/Resources/mode").string())) {
      mode = *text;
      while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
    }
  }

  boost::json::array arguments;
  std::string nonce;
  const std::string marker = "--plovane-updated=";
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    std::string argument = argv[i];
    if (argument.rfind(marker, 0) == 0) nonce = argument.substr(marker.size());
  }
  boost::json::array environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::error_code ec;
  const auto started = std::chrono::steady_clock::now().time_since_epoch();
  boost::json::object record{{"pid", ::getpid()},
                             {"started", std::chrono::duration_cast<std::chrono::nanoseconds>(started).count()},
                             {"version", version},
                             {"arguments", arguments},
                             {"cwd", fs::current_path(ec).string()},
                             {"environment", environment},
                             {"stdin", plovane::testing::descriptorTarget(0)},
                             {"stdout", plovane::testing::descriptorTarget(1)},
                             {"stderr", plovane::testing::descriptorTarget(2)},
                             {"descriptors", descriptors}};
  const std::string logDir = getenvOr("PLOVANE_FAKE_LOG_DIR");
  if (!logDir.empty()) {
    (void)plovane::writeFileAtomically(logDir + "/launch-" + std::to_string(::getpid()) + ".json",
                                       boost::json::serialize(record), 0644);
  }

  if (mode == "exit") return 0;
  const std::string jobDir = getenvOr("PLOVANE_FAKE_JOB_DIR");
  if (mode == "late-healthy") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    mode = "healthy";
  }
  if ((mode == "healthy" || mode == "wrong-version") && !nonce.empty() && !jobDir.empty()) {
    boost::json::object health{{"nonce", nonce},
                               {"version", mode == "healthy" ? version : "0.0.0"},
                               {"pid", std::to_string(::getpid())}};
    (void)plovane::writeFileAtomically(jobDir + "/healthy.json", boost::json::serialize(health),
                                       0644);
  }
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
