/*
 * Builds real application bundles and runs the real updater process on them in a temporary folder.
 * A scene creates and signs the old and the staged application, prepares the job, starts the
 * updater with chosen descriptors and environment, and collects its exit status and output. What
 * the applications did is read back from the launch records they leave in the log folder, which
 * also tell the destructor which processes to kill. Changes to the job, including a started
 * parent, have to come before the job file is written.
 */
#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/codesign_signing.h"
#include "system_calls.h"
#include "verify.h"

extern char** environ;

namespace plovane::updater::testing {

namespace {

// Throws instead of using a test assertion, so it also works in constructors and in helpers that
// return a value.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test setup failed: " + what);
}

const fs::path& pkiDir() {
  // The script runs on first use and its folder is kept for the rest of the process. If it fails,
  // the exception leaves the static uninitialised and the next call tries again.
  static const fs::path dir = [] {
    std::string command = std::string("bash '") + PLOVANE_MAKE_PKI + "' '" + PLOVANE_PKI_DIR + "'";
    check(std::system(command.c_str()) == 0, "make-pki.sh");
    return fs::path(PLOVANE_PKI_DIR);
  }();
  return dir;
}

std::optional<platform::SigningIdentity> identityOf(Signer signer) {
  const char* leaf = nullptr;
  switch (signer) {
    case Signer::team: leaf = "leaf-team"; break;
    case Signer::otherTeam: leaf = "leaf-other"; break;
    case Signer::noMarker: leaf = "leaf-nomarker"; break;
    case Signer::outsideRoot: leaf = "leaf-outside"; break;
    case Signer::adhoc:
    // No identity means an ad hoc signature. For Signer::none, sign() returns before it asks.
    case Signer::none: return std::nullopt;
  }
  const fs::path dir = pkiDir();
  return platform::SigningIdentity{(dir / (std::string(leaf) + ".pem")).string(),
                                   (dir / (std::string(leaf) + ".key")).string(), ""};
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  check(writeFileAtomically(path.string(), text, 0644).ok(), "write " + path.string());
}

// Gives the identifier of a process that has already ended and been waited for, so a job using it
// sees a parent that is gone. The child leaves with _exit, which skips the exit handlers and
// stream buffers it inherited from the test.
pid_t reapedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

const std::string Scene::kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";

void sign(const fs::path& path, const std::string& identifier, Signer signer) {
  if (signer == Signer::none) return;
  Status signed_ = platform::signCode(path, identifier, identityOf(signer));
  // The message is built even on success, so error() is read only when signing failed.
  check(signed_.ok(), "sign " + path.string() + ": " + (signed_.ok() ? "" : signed_.error().message));
}

// The order matters: a signature covers the bundle's contents, so every file is in place before
// the bundle is signed, and the nested framework is signed before the bundle around it.
void makeApp(const fs::path& bundle, const AppRecipe& recipe) {
  fs::create_directories(bundle / "Contents/MacOS");
  const fs::path executable = bundle / "Contents/MacOS" / recipe.executableName;
  // Copying fails if the executable is already there, so each call needs a fresh bundle path.
  fs::copy_file(fs::path(PLOVANE_TESTS_DIR) / "updater_fake_app", executable);
  fs::permissions(executable, fs::perms(0755));
  platform::InfoDictionary info{
      {"CFBundleIdentifier", recipe.bundleIdentifier},
      {"CFBundleExecutable", recipe.executableName},
      {"CFBundleShortVersionString", recipe.versionValue.value_or(recipe.version)}};
  check(platform::writeInfoPlist(bundle, info).ok(), "Info.plist");
  put(bundle / "Contents/Resources/mode", recipe.mode);
  // The target is relative, so the link still points inside the bundle after the bundle is moved
  // or copied.
  fs::create_directory_symlink("Resources", bundle / "Contents/Assets");
  // Spreads the files over seven folders with different sizes and contents. File 8, for example,
  // is filler/1/f8 with 4104 bytes of the letter i.
  for (std::size_t i = 0; i < recipe.fillerFiles; ++i)
    put(bundle / "Contents/Resources/filler" / std::to_string(i % 7) / ("f" + std::to_string(i)),
        std::string(4096 + i, static_cast<char>('a' + i % 26)));
  if (recipe.nestedFramework) {
    const fs::path framework = bundle / "Contents/Frameworks/Helper.framework";
    put(framework / "Contents/Resources/data", "framework data");
    check(platform::writeInfoPlist(framework, {{"CFBundleIdentifier", std::string("com.plovane.helper")}}).ok(),
          "framework Info.plist");
    // The framework gets the team's signature even when the bundle around it is signed by someone
    // else or ad hoc; only an unsigned bundle leaves it unsigned.
    sign(framework, "com.plovane.helper", recipe.signer == Signer::none ? Signer::none : Signer::team);
  }
  sign(bundle, recipe.signingIdentifier, recipe.signer);
}

// Signs a copy, so the built program stays as it was, and keeps one copy for each build path for
// the whole process.
fs::path signedUpdater(const std::string& buildPath) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> copies;
  static plovane::testing::TempDir folder("updater-bin");
  // Held during the copying and signing too, so a second caller waits for a finished program.
  std::lock_guard lock(mutex);
  if (auto it = copies.find(buildPath); it != copies.end()) return it->second;
  const fs::path source = fs::path(PLOVANE_TESTS_DIR).parent_path() / buildPath;
  const fs::path copy = folder / source.filename().string();
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  sign(copy, "com.plovane.updater", Signer::team);
  // Entered only after signing succeeded, since a failure above throws.
  copies[buildPath] = copy;
  return copy;
}

// Uses the updater's own verify() with only the team and version filled in.
bool validBundle(const fs::path& bundle, const std::string& version) {
  Job job;
  job.team = "ABCDE12345";
  job.version = version;
  return verify(bundle, job).ok();
}

// The job takes its version from the new recipe's version field, not from versionValue. Its parent
// has already ended, so the updater need not wait for one unless startParent() replaces it.
Scene::Scene(const AppRecipe& oldApp, AppRecipe newApp) {
  apps = root / "Applications";
  app = apps / "Plovane.app";
  jobDir = root / "job";
  staged = jobDir / "stage/Plovane.app";
  resultFile = root / "out/copy-result.json";
  logDir = root / "log";
  jobFile = root / "job.json";
  stdinFile = root / "stdin.txt";
  outputFile = root / "output.txt";
  fs::create_directories(logDir);
  fs::create_directories(resultFile.parent_path());
  makeApp(app, oldApp);
  makeApp(staged, newApp);
  put(stdinFile, "standard input of the updater\n");
  job = boost::json::object{{"app", app.string()},
                            {"stagedApp", staged.string()},
                            {"version", newApp.version},
                            {"team", "ABCDE12345"},
                            {"parentPid", reapedPid()},
                            {"nonce", kNonce},
                            {"job", jobDir.string()},
                            {"resultFile", resultFile.string()}};
}

// The applications outlive the updater that started them, so they are found through their launch
// records and killed. The parent is killed before the join because the reaper thread returns only
// once that process ends or poll fails.
Scene::~Scene() {
  for (const auto& record : launches()) {
    pid_t pid = static_cast<pid_t>(record.at("pid").as_int64());
    ::kill(pid, SIGKILL);
  }
  if (parent_ > 0) ::kill(parent_, SIGKILL);
  if (parentReaper_.joinable()) parentReaper_.join();
}

// Call it before the job file is written, because it puts the new process identifier into the job.
// Without exitsOnReady the parent keeps running until the scene is destroyed or its 600 seconds
// are over.
void Scene::startParent(bool exitsOnReady) {
  // The parent only waits; the test ends it when the ready file appears, as the desktop
  // application quits on it.
  std::vector<std::string> args = {"/bin/sleep", "600"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until the process has been
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  check(posix_spawn(&parent_, "/bin/sleep", nullptr, nullptr, argv.data(), environ) == 0, "parent");
  job["parentPid"] = parent_;
  // Watches the job folder for the ready file and the parent for its end, on events alone,
  // and reaps it at once when it ends, so that its identifier stops answering.
  std::optional<plovane::testing::FolderWatch> watch;
  // The watch exists before the updater can create the ready file, so its arrival cannot be
  // missed.
  if (exitsOnReady) {
    watch.emplace(jobDir);
    check(watch->valid(), "watch the job folder");
  }
  UniqueFd process = plovane::testing::processEndDescriptor(parent_);
  check(process.valid(), "parent process descriptor");
  // The thread owns its copies of the identifier and path and both descriptors, so it uses no
  // members of the scene.
  parentReaper_ = std::thread([pid = parent_, ready = jobDir / "ready", watch = std::move(watch),
                               process = std::move(process)]() mutable {
    for (;;) {
      // Looked at before every wait: a file that is already there is seen at once, and one that
      // appears after this look wakes the poll. symlink_status also counts a link whose target is
      // absent.
      if (watch && fs::exists(fs::symlink_status(ready))) ::kill(pid, SIGTERM);
      pollfd events[2] = {{process.get(), POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
      if (::poll(events, watch ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (events[0].revents) break;
      // Events left unread would make the next poll return at once, again and again.
      if (watch) watch->drain();
    }
    waitpid(pid, nullptr, 0);
  });
}

// Signal 0 only asks whether the process exists. An ended but unreaped process still answers,
// which is why the reaper waits for it.
bool Scene::parentRunning() const { return parent_ > 0 && ::kill(parent_, 0) == 0; }

void Scene::writeJob() { put(jobFile, boost::json::serialize(job)); }

std::vector<std::string> Scene::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  entries.push_back("PLOVANE_FAKE_LOG_DIR=" + logDir.string());
  entries.push_back("PLOVANE_FAKE_JOB_DIR=" + jobDir.string());
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

pid_t Scene::start(const fs::path& updater, const std::vector<std::string>& extraEnvironment) {
  return start(updater, extraEnvironment, {}, {jobFile.string()});
}

// With a prefix, its first entry is the program that is run and the updater becomes one of its
// arguments. posix_spawn does not search PATH, so that entry has to be a path.
pid_t Scene::start(const fs::path& updater, const std::vector<std::string>& extraEnvironment,
                   const std::vector<std::string>& prefix,
                   const std::vector<std::string>& arguments) {
  std::vector<std::string> args = prefix;
  args.push_back(updater.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(extraEnvironment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Like a careless caller, the updater also gets a file and a pipe without close-on-exec:
  // they must not reach the applications it starts.
  auto pipeEnds = plovane::testing::closeOnExecPipe();  // the copies made for the child are not
  check(pipeEnds.read.valid(), "pipe");
  // The actions run in the child in the order they are added: standard output is opened first and
  // then duplicated to standard error, so both reach one file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
  // Appending keeps the output of earlier runs in the same scene.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, kInheritedFile, stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds.read.get(), kInheritedPipe);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself; it is checked after the actions are destroyed, so
  // a failure does not leak them.
  check(rc == 0, "start " + args[0]);
  return pid;
}

// Writes the job, runs the updater to its end and collects the result. An updater still running
// after 150 seconds is killed and then shows up as status 137.
Outcome Scene::run(const std::vector<std::string>& extraEnvironment,
                   const std::vector<std::string>& prefix, const fs::path& updater,
                   const std::optional<std::vector<std::string>>& arguments) {
  writeJob();
  pid_t pid = start(updater.empty() ? signedUpdater("bin/PlovaneUpdater") : updater,
                    extraEnvironment, prefix,
                    arguments.value_or(std::vector<std::string>{jobFile.string()}));
  if (!endsWithin(pid, std::chrono::seconds(150))) ::kill(pid, SIGKILL);
  int status = 0;
  // Repeats only when a signal interrupted the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome outcome;
  // A normal exit gives its own code and a signal gives 128 plus its number, as shells do:
  // SIGKILL, 9, becomes 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (auto text = readWholeFile(outputFile.string())) outcome.output = *text;
  return outcome;
}

// Records that cannot be read or parsed are left out, and a folder that cannot be opened gives an
// empty list.
std::vector<boost::json::object> Scene::launches() const {
  std::vector<boost::json::object> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logDir, ec)) {
    if (entry.path().filename().string().rfind("launch-", 0) != 0) continue;
    if (auto record = readJson(entry.path())) records.push_back(*record);
  }
  // Folder order is arbitrary, so the records are sorted by the steady clock time each application
  // noted at its start.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.at("started").as_int64() < b.at("started").as_int64();
  });
  return records;
}

// After ten seconds it returns what has arrived, which may be fewer than count, so the caller has
// to check the size.
std::vector<boost::json::object> Scene::awaitLaunches(std::size_t count) const {
  // Each start renames its record into the folder: wait for those arrivals, not for time.
  std::vector<boost::json::object> records;
  (void)plovane::testing::awaitInFolder(logDir, [&] { return (records = launches()).size() >= count; },
                                        std::chrono::seconds(10));
  return records;
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  return plovane::testing::awaitProcessEnd(pid, limit);
}

// An unreadable file, invalid JSON and a value that is not an object all give nullopt. Parsing
// with an error code keeps malformed text from throwing.
std::optional<boost::json::object> Scene::readJson(const fs::path& path) {
  Result<std::string> text = readWholeFile(path.string());
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value.as_object();
}

}  // namespace plovane::updater::testing
