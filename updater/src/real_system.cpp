#include "real_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bundle_copy.h"
#include "launch.h"
#include "patterns.h"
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
constexpr std::string_view kSetAsidePrefix = ".Plovane-update-";
constexpr std::string_view kSetAsideSuffix = ".old.app";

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

// Whether users other than the updater's own and the administrator could rename entries of
// the folder, or the folder itself: a folder of another user, or one that anyone may write
// and that is not sticky.
bool othersCanReplace(const struct stat& folder) {
  const bool trustedOwner = folder.st_uid == 0 || folder.st_uid == ::geteuid();
  const bool anyoneWrites = (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
  return !trustedOwner || anyoneWrites;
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

Status RealSystem::pin(const InstallPaths& paths) {
  const Error rejected = invalid("Application directory is not writable");
  appFolder_.reset(::open(paths.appFolder.c_str(), kOpenFolder));
  if (!appFolder_.valid()) return rejected;
  struct stat held {};
  struct stat parent {};
  if (::fstat(appFolder_.get(), &held) != 0 ||
      ::stat(paths.appFolder.parent_path().c_str(), &parent) != 0)
    return rejected;
  appFolderIdentity_ = {held.st_dev, held.st_ino};
  // What is held must be what the location check looked at.
  if (identityOfPath(paths.appFolder, FollowLink::no) != appFolderIdentity_) return rejected;
  // The system offers no way to start a program relative to a held folder: the start goes by
  // path, so no one else may be able to put another folder under that path.
  if (othersCanReplace(held) || othersCanReplace(parent)) return rejected;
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

Status RealSystem::verifyAnyVersion(const fs::path& bundle, const std::string& team) {
  if (inAppFolder(bundle) && !stillNamed(bundle)) return invalid("Invalid application");
  return updater::verifyAnyVersion(bundle, team);
}

bool RealSystem::selfIntact() { return runningExecutableIntact(); }

Status RealSystem::lockUpdates(const fs::path& appFolder) {
  // The folder itself: no job can name it as a file to replace, and two names of one folder
  // (a bind mount) reach the same lock.
  if (!appFolder_.valid()) return withPath(Error::system(EBADF), appFolder);
  if (::flock(appFolder_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return invalid(kUpdateInProgress);
    return platformError(errno, appFolder);
  }
  return {};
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

std::vector<std::string> RealSystem::setAsideBundles() {
  std::vector<std::string> found;
  if (!appFolder_.valid()) return found;
  Result<std::vector<std::string>> names = entryNames(appFolder_.get());
  if (!names) return found;
  for (const std::string& name : *names) {
    const std::string_view text(name);
    if (text.size() > kSetAsidePrefix.size() + kSetAsideSuffix.size() &&
        text.substr(0, kSetAsidePrefix.size()) == kSetAsidePrefix &&
        text.substr(text.size() - kSetAsideSuffix.size()) == kSetAsideSuffix &&
        isNonce(text.substr(kSetAsidePrefix.size(),
                            text.size() - kSetAsidePrefix.size() - kSetAsideSuffix.size())))
      found.push_back(name);
  }
  return found;
}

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
  if (!fd.valid()) return std::nullopt;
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
