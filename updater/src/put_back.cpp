#include "install_steps.h"
#include "update_error.h"

namespace plovane::updater {

namespace {

// A move that fails for a passing reason gets a second chance before the rollback gives up.
int renameTwice(InstallSystem& system, const std::filesystem::path& from,
                const std::filesystem::path& to) {
  const int error = system.rename(from, to);
  return error == 0 ? 0 : system.rename(from, to);
}

}  // namespace

Status putBack(InstallSystem& system, const InstallPaths& paths,
               const std::filesystem::path& setAside, const std::filesystem::path& failed) {
  system.reached("before-rollback");
  if (system.exchange(paths.app, setAside) == Exchange::done) {
    // The rejected bundle holds the set-aside name until it is renamed.
    (void)system.syncFolder(paths.appFolder);
    system.reached("rollback-exchanged");
    if (renameTwice(system, setAside, failed) == 0) {
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-renamed");
      system.removeAll(failed);
    }
    system.reached("rollback-cleaned");
    return {};
  }
  // No exchange, or one that failed (and moved nothing): two renames.
  if (int error = renameTwice(system, paths.app, failed); error != 0)
    return platformError(error, paths.app);
  (void)system.syncFolder(paths.appFolder);
  system.reached("rollback-set-aside");
  if (int error = renameTwice(system, setAside, paths.app); error != 0) {
    // The application path must not stay empty: the bundle that was there goes back, whole.
    (void)renameTwice(system, failed, paths.app);
    (void)system.syncFolder(paths.appFolder);
    return platformError(error, setAside);
  }
  (void)system.syncFolder(paths.appFolder);
  system.reached("rollback-restored");
  system.removeAll(failed);
  system.reached("rollback-cleaned");
  return {};
}

}  // namespace plovane::updater
