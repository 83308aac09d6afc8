#include "install_steps.h"

namespace plovane::updater {

bool putBack(InstallSystem& system, const InstallPaths& paths, const std::filesystem::path& setAside,
             const std::filesystem::path& failed) {
  system.reached("before-rollback");
  switch (system.exchange(paths.app, setAside)) {
    case Exchange::failed:
      return false;  // nothing moved
    case Exchange::unsupported:
      if (system.rename(paths.app, failed) != 0) return false;
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-set-aside");
      if (system.rename(setAside, paths.app) != 0) return false;
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-restored");
      system.removeAll(failed);
      break;
    case Exchange::done:
      // The rejected bundle holds the set-aside name until it is renamed.
      (void)system.syncFolder(paths.appFolder);
      system.reached("rollback-exchanged");
      if (system.rename(setAside, failed) == 0) {
        (void)system.syncFolder(paths.appFolder);
        system.reached("rollback-renamed");
        system.removeAll(failed);
      }
      break;
  }
  system.reached("rollback-cleaned");
  return true;
}

}  // namespace plovane::updater
