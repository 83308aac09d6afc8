#include "real_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "bundle_copy.h"
#include "launch.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/file_system.h"
#include "update_error.h"
#include "verify.h"

namespace plovane::updater {

namespace fs = std::filesystem;
namespace platform = plovane::platform;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Beside the application, one at a time (the lock sees to that).
constexpr const char* kTrialRecordName = ".Plovane-update.trial";
constexpr const char* kLockName = kUpdateLockName;
// Tries at the lock's name while other updaters replace or remove it.
constexpr int kLockAttempts = 16;
// A program that looks whether an update is running takes a shared lock and lets go at once;
// an updater holds its exclusive lock for the whole run. A refused lock is tried again this
// long, so looking never makes an update fail.
constexpr auto kLockPatience = std::chrono::milliseconds(400);
constexpr auto kLockRetryInterval = std::chrono::milliseconds(20);

// Takes the exclusive lock on `fd`, trying again for kLockPatience while it is refused: 0, or
// the error number of the last try.
int lockExclusively(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int refused = errno;
    if (refused != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return refused;
    std::this_thread::sleep_for(kLockRetryInterval);
  }
  return 0;
}

class ChildApp final : public RunningApp {
 public:
  explicit ChildApp(platform::ChildProcess child) : child_(std::move(child)) {}
  bool isRunning() override { return child_.isRunning(); }
  void signal(int signal) override { (void)child_.signal(signal); }
  void release() override { child_.release(); }

 private:
  platform::ChildProcess child_;
};

std::optional<FileIdentity> identityOfPath(const fs::path& path, FollowLink follow) {
  struct stat info {};
  const int rc = follow == FollowLink::yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

rules::Ownership ownershipOf(const struct stat& info) {
  return {info.st_uid, info.st_gid, info.st_mode, info.st_nlink};
}

// The start of a program goes by path: every folder from "/" down to the application folder's
// parent must be out of reach of other users (no one else can put another folder under the
// path between the last check and the start).
bool ancestorsTrusted(const fs::path& appFolder) {
  for (fs::path at = appFolder.parent_path();; at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return false;
    if (rules::ancestorRule(ownershipOf(info), ::geteuid()) != rules::LocationRule::ok) return false;
    if (at == at.parent_path() || at.empty()) return true;
  }
}

// Whether the open file is private to the updater's user (the trial record's rule).
bool privateFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 &&
         rules::trialRecordRule(ownershipOf(info), ::geteuid()) == rules::RecordRule::ok;
}

// Whether only the updater's user can open the file: its own regular file, mode 0600. (A
// second link to it opens nothing for others, so the count is not judged here.)
bool openableOnlyByUs(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  info.st_nlink = 1;
  return rules::trialRecordRule(ownershipOf(info), ::geteuid()) == rules::RecordRule::ok;
}

}  // namespace

Result<std::string> RealSystem::readJob(const std::string& path) {
  // Bounded and never blocking: a FIFO or a device in place of the job fails at once.
  Result<std::string> text = readWholeFile(path, kMaxJobFileBytes);
  if (!text) return withPath(text.error(), path);
  return text;
}

pid_t RealSystem::ownPid() { return ::getpid(); }

std::optional<fs::path> RealSystem::resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path result = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return result.lexically_normal();
}

std::optional<FileIdentity> RealSystem::identity(const fs::path& path) {
  if (std::optional<std::string> name = inAppFolder(path)) return identityAt(appFolder_.get(), *name);
  return identityOfPath(path, FollowLink::yes);
}

bool RealSystem::writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

uid_t RealSystem::ownUser() { return ::geteuid(); }

std::optional<rules::Ownership> RealSystem::ownership(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return ownershipOf(info);
}

Status RealSystem::pin(const InstallPaths& paths) {
  const Error rejected = invalid("Application directory is not writable");
  appFolder_.reset(::open(paths.appFolder.c_str(), kOpenFolder));
  if (!appFolder_.valid()) return rejected;
  struct stat held {};
  if (::fstat(appFolder_.get(), &held) != 0) return rejected;
  appFolderIdentity_ = {held.st_dev, held.st_ino};
  // What is held must be what the location check looked at.
  if (identityOfPath(paths.appFolder, FollowLink::no) != appFolderIdentity_) return rejected;
  // No one else may add entries beside the application (a planted record or bundle would be
  // trusted by the next run), and since the start goes by path, no one else may be able to
  // put another folder under that path.
  if (rules::appFolderRule(ownershipOf(held), ::geteuid()) != rules::LocationRule::ok ||
      !ancestorsTrusted(paths.appFolder))
    return rejected;
  appFolderPath_ = paths.appFolder;

  // The staged bundle through the folder that holds it once links are resolved, as the
  // location check compared it; a missing stage is left to the signature check to report.
  stagedPath_ = paths.staged;
  if (std::optional<fs::path> stage = resolved(paths.jobFolder / "stage")) {
    stageFolder_.reset(::open(stage->c_str(), kOpenFolder));
    if (stageFolder_.valid())
      stagedIdentity_ = identityAt(stageFolder_.get(), "Plovane.app", FollowLink::yes);
  }
  return {};
}

std::optional<std::string> RealSystem::inAppFolder(const fs::path& path) const {
  if (!appFolder_.valid() || path.parent_path() != appFolderPath_) return std::nullopt;
  return path.filename().string();
}

std::vector<FileIdentity> RealSystem::keep() const {
  std::vector<FileIdentity> kept{appFolderIdentity_};
  if (std::optional<FileIdentity> app = identityAt(appFolder_.get(), "Plovane.app")) kept.push_back(*app);
  return kept;
}

bool RealSystem::stillNamed(const fs::path& bundle) const {
  std::optional<std::string> name = inAppFolder(bundle);
  if (!name) return false;
  std::optional<FileIdentity> held = identityAt(appFolder_.get(), *name);
  return held && identityOfPath(appFolderPath_, FollowLink::no) == appFolderIdentity_ &&
         identityOfPath(bundle, FollowLink::no) == held;
}

Status RealSystem::verify(const fs::path& bundle, const Job& job) {
  // The signature check goes by path: the private copy must be what that path reaches,
  // before and after.
  const bool held = inAppFolder(bundle).has_value();
  if (held && !stillNamed(bundle)) return invalid("Invalid application");
  if (Status verified = updater::verify(bundle, job); !verified) return verified;
  if (held && !stillNamed(bundle)) return invalid("Invalid application");
  return {};
}

Status RealSystem::acceptBundle(const fs::path& bundle, const std::string& team,
                                const std::string& atLeast) {
  std::optional<std::string> name = inAppFolder(bundle);
  if (!name || !stillNamed(bundle)) return invalid("Invalid application");
  if (Status verified = updater::verifyAnyVersion(bundle, team); !verified) return verified;
  struct stat top {};
  if (::fstatat(appFolder_.get(), name->c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0)
    return platformError(errno, bundle);
  // Read after the signature check, so the version is the sealed one.
  const std::string version = declaredVersion(bundle).value_or("");
  if (rules::setAsideBundleRule(ownershipOf(top), ::geteuid(), version, atLeast) !=
      rules::BundleRule::ok)
    return invalid("Application signature rejected");
  if (!stillNamed(bundle)) return invalid("Invalid application");
  return {};
}

std::optional<std::string> RealSystem::bundleVersion(const fs::path& bundle) {
  return declaredVersion(bundle);
}

bool RealSystem::selfIntact() { return runningExecutableIntact(); }

Status RealSystem::lockUpdates(const fs::path& appFolder) {
  // A file in the held folder: two names of one folder (a bind mount) reach the same lock.
  if (!appFolder_.valid()) return withPath(Error::system(EBADF), appFolder);
  const fs::path path = appFolder / kLockName;
  constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    UniqueFd fd(::openat(appFolder_.get(), kLockName, kOpen | O_CREAT | O_EXCL, 0600));
    if (fd.valid()) {
      // New, and never wider than 0600: the umask may only have narrowed it.
      if (::fchmod(fd.get(), 0600) != 0) return platformError(errno, path);
    } else if (errno == EEXIST) {
      fd.reset(::openat(appFolder_.get(), kLockName, kOpen));
      if (!fd.valid() && errno != ENOENT) return platformError(errno, path);
      if (!fd.valid()) continue;
      if (!openableOnlyByUs(fd.get())) {
        // Someone else may have opened a file that is not private and could hold its lock: a
        // new file takes the name.
        if (::unlinkat(appFolder_.get(), kLockName, 0) != 0 && errno != ENOENT)
          return platformError(errno, path);
        continue;
      }
    } else {
      return platformError(errno, path);
    }
    if (const int refused = lockExclusively(fd.get()); refused != 0) {
      if (refused == EWOULDBLOCK) return invalid(kUpdateInProgress);
      return platformError(refused, path);
    }
    // The holder before removes the file while it still holds it: a lock taken on a file that
    // no longer has the name is no lock at all, and the name is opened again.
    if (identityAt(appFolder_.get(), kLockName) == identityAt(fd.get(), "")) {
      lock_ = std::move(fd);
      return {};
    }
  }
  return platformError(EAGAIN, path);
}

void RealSystem::unlockUpdates() {
  if (!lock_.valid()) return;
  if (identityAt(appFolder_.get(), kLockName) == identityAt(lock_.get(), ""))
    (void)::unlinkat(appFolder_.get(), kLockName, 0);
  lock_.reset();
}

Status RealSystem::writeEmptyFile(const fs::path& path) {
  // A new file renamed over the name: whatever stood there (a link to a file elsewhere, a
  // FIFO) is replaced rather than opened. The mode is the one a plain create would give.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Status written = writeFileAtomically(path.string(), "", 0666 & ~mask);
  if (!written) return withPath(written.error(), path);
  return {};
}

bool RealSystem::processAnswers(pid_t pid) { return ::kill(pid, 0) == 0; }

bool RealSystem::exists(const fs::path& path) {
  struct stat info {};
  std::optional<std::string> name = inAppFolder(path);
  const int rc = name ? ::fstatat(appFolder_.get(), name->c_str(), &info, AT_SYMLINK_NOFOLLOW)
                      : ::lstat(path.c_str(), &info);
  // Anything that cannot be shown absent counts as present: nothing is overwritten.
  return rc == 0 || errno != ENOENT;
}

std::optional<mode_t> RealSystem::entryType(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & S_IFMT;
}

Status RealSystem::copyBundle(const fs::path& from, const fs::path& to) {
  std::optional<std::string> target = inAppFolder(to);
  if (!target || from != stagedPath_ || !stageFolder_.valid() || !stagedIdentity_)
    return platformError(ENOENT, from);
  Result<mode_t> mode = updater::copyBundle(
      {stageFolder_.get(), "Plovane.app", from}, *stagedIdentity_, {appFolder_.get(), *target, to},
      [this](const fs::path&) { reached("copied-entry"); });
  if (!mode) return mode.error();
  copyMode_ = *mode;
  copyFlush_.start(to);
  return {};
}

Status RealSystem::publishCopy(const fs::path& copy) {
  std::optional<std::string> name = inAppFolder(copy);
  if (!name) return platformError(ENOENT, copy);
  UniqueFd folder(::openat(appFolder_.get(), name->c_str(), kOpenFolder));
  if (!folder.valid() || ::fchmod(folder.get(), copyMode_) != 0) return platformError(errno, copy);
  return {};
}

Status RealSystem::makeDurable(const fs::path& tree) {
  // What the early flush wrote is on disk; this flush puts the rest there (the copy's mode,
  // set after its verification) and reports any failure.
  copyFlush_.wait();
  if (Status flushed = platform::flushTree(tree); !flushed) return withPath(flushed.error(), tree);
  return {};
}

int RealSystem::rename(const fs::path& from, const fs::path& to) {
  std::optional<std::string> a = inAppFolder(from);
  std::optional<std::string> b = inAppFolder(to);
  const int rc = a && b ? ::renameat(appFolder_.get(), a->c_str(), appFolder_.get(), b->c_str())
                        : ::rename(from.c_str(), to.c_str());
  return rc == 0 ? 0 : errno;
}

Exchange RealSystem::exchange(const fs::path& a, const fs::path& b) {
  std::optional<std::string> first = inAppFolder(a);
  std::optional<std::string> second = inAppFolder(b);
  if (first && second) return platform::exchangeEntries(appFolder_.get(), *first, *second);
  return platform::exchangePaths(a, b);
}

int RealSystem::syncFolder(const fs::path& folder) {
  const Status flushed = appFolder_.valid() && folder == appFolderPath_
                             ? platform::flushFolder(appFolder_.get())
                             : platform::flushFolder(folder);
  if (flushed) return 0;
  return flushed.error().code.value() != 0 ? flushed.error().code.value() : EIO;
}

void RealSystem::removeAll(const fs::path& path) {
  if (std::optional<std::string> name = inAppFolder(path)) {
    removeBundle(appFolder_.get(), *name, keep());
    return;
  }
  if (path == stagedPath_ && stageFolder_.valid()) {
    // A link there goes alone; a folder only if it is the one that was checked.
    std::optional<FileIdentity> there = identityAt(stageFolder_.get(), "Plovane.app");
    struct stat info {};
    const bool link = ::fstatat(stageFolder_.get(), "Plovane.app", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(info.st_mode);
    if (link || (there && there == stagedIdentity_))
      removeBundle(stageFolder_.get(), "Plovane.app", keep());
  }
}

std::vector<std::string> RealSystem::leftoverBundles() {
  std::vector<std::string> found;
  if (!appFolder_.valid()) return found;
  Result<std::vector<std::string>> names = entryNames(appFolder_.get());
  if (!names) return found;
  for (const std::string& name : *names)
    if (temporaryBundleOf(name)) found.push_back(name);
  return found;
}

bool RealSystem::stillInPlace(const fs::path& bundle) { return stillNamed(bundle); }

Status RealSystem::recordTrial(const TrialRecord& record) {
  Status written =
      writeFileAtomicallyAt(appFolder_.get(), kTrialRecordName, encodeTrialRecord(record), 0600);
  if (!written) return withPath(written.error(), appFolderPath_ / kTrialRecordName);
  return {};
}

std::optional<TrialRecord> RealSystem::pendingTrial() {
  if (!appFolder_.valid()) return std::nullopt;
  UniqueFd fd(::openat(appFolder_.get(), kTrialRecordName,
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Trusted only as the updater's user's private regular file: anything else there was not
  // written by an updater of this user.
  if (!fd.valid() || !privateFile(fd.get())) return std::nullopt;
  // The descriptor's own entry, read within the record's limit.
  Result<std::string> text =
      readWholeFile("/dev/fd/" + std::to_string(fd.get()), kMaxTrialRecordBytes);
  if (!text) return std::nullopt;
  return decodeTrialRecord(*text);
}

Status RealSystem::clearTrial() {
  if (::unlinkat(appFolder_.get(), kTrialRecordName, 0) != 0 && errno != ENOENT)
    return platformError(errno, appFolderPath_ / kTrialRecordName);
  if (Status synced = platform::flushFolder(appFolder_.get()); !synced)
    return withPath(synced.error(), appFolderPath_);
  return {};
}

void RealSystem::removeStaleTemporaries(const fs::path& folder) {
  plovane::removeStaleTemporaries(folder.empty() ? std::string(".") : folder.string());
}

Result<std::unique_ptr<RunningApp>> RealSystem::launch(const fs::path& bundle,
                                                       const std::vector<std::string>& arguments) {
  // The start goes by path: it must still reach the bundle that was put there.
  if (inAppFolder(bundle) && !stillNamed(bundle))
    return platformError(ESTALE, bundle / "Contents/MacOS/Plovane");
  Result<platform::ChildProcess> child = updater::launch(bundle, arguments);
  if (!child) return child.error();
  return std::unique_ptr<RunningApp>(std::make_unique<ChildApp>(std::move(*child)));
}

std::optional<std::string> RealSystem::readFile(const fs::path& path) {
  // Never blocks and never reads more than a health file can be: a FIFO, a device or a huge
  // file there is simply not a health file yet.
  Result<std::string> text = readWholeFile(path.string(), kMaxHealthFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Status RealSystem::write(const Document& document, const std::string& path) {
  return updater::write(document, path);
}

Clock& RealSystem::clock() { return steadyClock(); }

}  // namespace plovane::updater
