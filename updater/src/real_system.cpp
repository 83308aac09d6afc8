#include "real_system.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bundle_copy.h"
#include "launch.h"
#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/platform/file_system.h"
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

}  // namespace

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
  Result<UniqueFd> locked = platform::lockFileExclusively(lockFile);
  if (!locked) {
    if (locked.error().is(ErrorKind::refused)) return invalid(kUpdateInProgress);
    return withPath(locked.error(), lockFile);
  }
  lock_ = std::move(*locked);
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
  return updater::copyBundle(from, to, [this](const fs::path&) { reached("copied-entry"); });
}

Status RealSystem::makeDurable(const fs::path& tree) {
  if (Status flushed = platform::flushTree(tree); !flushed) return withPath(flushed.error(), tree);
  return {};
}

bool RealSystem::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

Exchange RealSystem::exchange(const fs::path& a, const fs::path& b) {
  return platform::exchangePaths(a, b);
}

bool RealSystem::syncFolder(const fs::path& folder) {
  return static_cast<bool>(platform::flushFolder(folder));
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

Clock& RealSystem::clock() { return steadyClock(); }

}  // namespace plovane::updater
