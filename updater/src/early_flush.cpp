#include "early_flush.h"

#include "plovane/platform/file_system.h"

namespace plovane::updater {

void EarlyFlush::start(const std::filesystem::path& tree) {
  wait();
  try {
    thread_ = std::thread([tree] { (void)platform::flushTree(tree); });
  } catch (...) {
    // No thread (or no memory for one): the flush before the swap does the whole work, so
    // this is never a reason to fail the update.
  }
}

void EarlyFlush::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace plovane::updater
