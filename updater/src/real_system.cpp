#include "real_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bundle_copy.h"
#include "launch.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/codesign.h"
#include "update_error.h"
#include "verify.h"

namespace plovane::updater {

namespace fs = std::filesystem;
namespace platform = plovane::platform;

namespace {

class ChildApp final : public RunningApp {
 public:
  explicit ChildApp(platform::ChildProcess child) : child_(std::move(child)) {}
  bool isRunning() override { return child_.isRunning(); }
  void signal(int signal) override { (void)child_.signal(signal); }
  void release() override { child_.release(); }

 private:
  platform::ChildProcess child_;
};

// The file the kernel is running: the magic link opens the executing image itself, even if
// the path it was started from has since been replaced or names another file.
constexpr const char* kRunningExecutable = "/proc/self/exe";

}  // namespace

bool runningExecutableIntact() {
  Result<platform::StaticCode> code =
      platform::staticCodeCreateWithPath(kRunningExecutable, platform::kSecCSDefaultFlags);
  if (!code || code->kind() != platform::StaticCode::Kind::executable) return false;
  // Any signature that chains to the anchor: an ad-hoc or altered updater is refused.
  Result<platform::Requirement> anchored =
      platform::requirementCreateWithString("anchor apple generic", platform::kSecCSDefaultFlags);
  if (!anchored) return false;
  constexpr platform::SecCSFlags flags = platform::kSecCSCheckAllArchitectures |
                                         platform::kSecCSCheckNestedCode |
                                         platform::kSecCSStrictValidate;
  return static_cast<bool>(platform::staticCodeCheckValidity(*code, flags, &*anchored));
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
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool RealSystem::writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

Status RealSystem::verify(const fs::path& bundle, const Job& job) {
  return updater::verify(bundle, job);
}

bool RealSystem::selfIntact() { return runningExecutableIntact(); }

Status RealSystem::lockUpdates(const fs::path& lockFile) {
  // Never follows a link planted at the name; the lock file stays behind for the next
  // update (deleting it would let two updaters lock two different files of that name).
  UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return platformError(errno, lockFile);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return platformError(errno, lockFile);
  if (!S_ISREG(info.st_mode)) return platformError(EINVAL, lockFile);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return invalid(kUpdateInProgress);
    return platformError(errno, lockFile);
  }
  lock_ = std::move(fd);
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
  // Anything that cannot be shown absent counts as present: nothing is overwritten.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

Status RealSystem::copyBundle(const fs::path& from, const fs::path& to) {
  return updater::copyBundle(from, to, [this](const fs::path&) { reached("copy-file"); });
}

Status RealSystem::makeDurable(const fs::path& tree) {
  // One syncfs flushes every file and folder of the copy (and anything else pending on that
  // file system), far cheaper than a sync per file. A macOS side would walk the tree with
  // F_FULLFSYNC, since fsync there does not reach the platters.
  UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return platformError(errno, tree);
  if (::syncfs(fd.get()) != 0) return platformError(errno, tree);
  return {};
}

bool RealSystem::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

Exchange RealSystem::exchange(const fs::path& a, const fs::path& b) {
  // renamex_np(a, b, RENAME_SWAP) on macOS.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
    return Exchange::done;
  // Not offered by this kernel or this file system.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return Exchange::unsupported;
  return Exchange::failed;
}

bool RealSystem::syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

void RealSystem::removeAll(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Result<std::unique_ptr<RunningApp>> RealSystem::launch(const fs::path& bundle,
                                                       const std::vector<std::string>& arguments) {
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

InstallSystem::Clock::time_point RealSystem::now() { return Clock::now(); }

void RealSystem::sleep(Clock::duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace plovane::updater
