#include "real_system.h"

#include <fcntl.h>
#include <signal.h>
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

bool RealSystem::writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

Status RealSystem::verify(const fs::path& bundle, const Job& job) {
  return updater::verify(bundle, job);
}

bool RealSystem::selfIntact() { return runningExecutableIntact(); }

Status RealSystem::writeEmptyFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return platformError(errno, path);
  if (::close(fd.release()) != 0) return platformError(errno, path);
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

bool RealSystem::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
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
  Result<std::string> text = readWholeFile(path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

Status RealSystem::write(const Document& document, const std::string& path) {
  return updater::write(document, path);
}

InstallSystem::Clock::time_point RealSystem::now() { return Clock::now(); }

void RealSystem::sleep(Clock::duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace plovane::updater
