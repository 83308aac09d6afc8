#include "install.h"

namespace plovane::updater {

namespace {
constexpr std::string_view kTemporaryPrefix = ".Plovane-update-";
}

InstallPaths InstallPaths::of(const Job& job) {
  InstallPaths paths;
  paths.app = job.app;
  paths.appFolder = paths.app.parent_path();
  paths.jobFolder = job.job;
  paths.staged = job.stagedApp;
  paths.ready = paths.jobFolder / "ready";
  paths.health = paths.jobFolder / "healthy.json";
  paths.privateCopy = paths.appFolder / privateCopyName(job.nonce);
  paths.backup = paths.appFolder / backupName(job.nonce);
  paths.failed = paths.appFolder / failedName(job.nonce);
  return paths;
}

std::string InstallPaths::privateCopyName(const std::string& nonce) {
  return std::string(kTemporaryPrefix) + nonce + ".new.app";
}
std::string InstallPaths::backupName(const std::string& nonce) {
  return std::string(kTemporaryPrefix) + nonce + ".old.app";
}
std::string InstallPaths::failedName(const std::string& nonce) {
  return std::string(kTemporaryPrefix) + nonce + ".failed.app";
}

}  // namespace plovane::updater
