#pragma once
// Real bundles, a real updater and a real parent process in a temporary folder.

#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plovane/platform/bundle.h"
#include "temp_dir.h"

namespace plovane::updater::testing {

namespace fs = std::filesystem;

enum class Signer { team, otherTeam, noMarker, outsideRoot, adhoc, none };

struct AppRecipe {
  std::string version = "1.0.0";
  std::string mode = "healthy";  // see fake_app.cpp
  std::string signingIdentifier = "com.plovane.desktop";
  std::string bundleIdentifier = "com.plovane.desktop";
  std::optional<platform::InfoValue> versionValue;  // replaces `version` in Info.plist
  std::string executableName = "Plovane";
  bool nestedFramework = false;
  Signer signer = Signer::team;
  std::size_t fillerFiles = 0;  // extra sealed files, to make the bundle bigger
};

// Builds and signs an application bundle whose executable is the fake application.
void makeApp(const fs::path& bundle, const AppRecipe& recipe);
void sign(const fs::path& path, const std::string& identifier, Signer signer);

// A copy of build/<dir>/<name>, signed for the team, made once per test process.
fs::path signedUpdater(const std::string& buildPath);

// Whether the process `pid` (a child or not) ends within `limit`: waits for its end, not for
// time. True at once when it is gone already.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit);

// Whether `bundle` passes the updater's acceptance test at `version`.
bool validBundle(const fs::path& bundle, const std::string& version);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string output;  // the updater's standard output and error
};

class Scene {
 public:
  static const std::string kNonce;
  // Descriptors the updater is started with besides the standard streams.
  static constexpr int kInheritedFile = 7;
  static constexpr int kInheritedPipe = 8;

  explicit Scene(const AppRecipe& oldApp = {}, AppRecipe newApp = newVersion());
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  static AppRecipe newVersion() {
    AppRecipe recipe;
    recipe.version = "2.0.0";
    return recipe;
  }

  plovane::testing::TempDir root{"updater-e2e"};
  fs::path apps, app, jobDir, staged, resultFile, logDir, jobFile, stdinFile, outputFile;
  boost::json::object job;

  fs::path temporary(const std::string& kind) const {  // "new", "old", "failed"
    return apps / (".Plovane-update-" + kNonce + "." + kind + ".app");
  }

  // Starts a parent process that exits once the ready file appears (or never, if asked).
  void startParent(bool exitsOnReady = true);
  void writeJob();
  // Runs the updater on the job file (written from `job` first) with `extraEnvironment`.
  // `prefix` runs before the updater (e.g. to wrap it in a mount namespace); `arguments`
  // replaces the job file argument.
  Outcome run(const std::vector<std::string>& extraEnvironment = {},
              const std::vector<std::string>& prefix = {}, const fs::path& updater = {},
              const std::optional<std::vector<std::string>>& arguments = std::nullopt);
  // Starts the updater without waiting (for the crash tests); the caller reaps it.
  pid_t start(const fs::path& updater, const std::vector<std::string>& extraEnvironment);
  pid_t start(const fs::path& updater, const std::vector<std::string>& extraEnvironment,
              const std::vector<std::string>& prefix, const std::vector<std::string>& arguments);

  std::vector<boost::json::object> launches() const;  // in start order
  // The launches once at least `count` have been recorded (detached starts record
  // themselves a moment after the updater exits), or what there is after 10 s without them.
  std::vector<boost::json::object> awaitLaunches(std::size_t count) const;
  static std::optional<boost::json::object> readJson(const fs::path& path);
  bool parentRunning() const;

 private:
  std::vector<std::string> environment(const std::vector<std::string>& extra) const;
  pid_t parent_ = -1;
  std::thread parentReaper_;
};

}  // namespace plovane::updater::testing
