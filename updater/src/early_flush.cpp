#include "early_flush.h"

#include <system_error>

#include "plovane/platform/file_system.h"

namespace plovane::updater {

void EarlyFlush::start(const std::filesystem::path& tree) {
  wait();
  try {
    thread_ = std::thread([tree] { (void)platform::flushTree(tree); });
  } catch (const std::system_error&) {
    // No thread: the flush before the swap does the whole work.
  }
}

void EarlyFlush::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace plovane::updater
