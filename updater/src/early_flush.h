#pragma once
// The flush of the private copy, begun as soon as the copy is whole: the disk writes it while
// the copy is verified, so that the flush that must come before the swap finds little left.
// The flush itself is the platform's (flushTree); only its start moves earlier.

#include <filesystem>
#include <thread>

namespace plovane::updater {

class EarlyFlush {
 public:
  EarlyFlush() = default;
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { wait(); }

  // Starts flushing `tree` on a thread of its own, after any earlier flush has ended. Where no
  // thread can be started nothing runs, and the later flush does all the work. Its outcome is
  // not kept: the flush before the swap reports what fails.
  void start(const std::filesystem::path& tree);

  // Returns once the flush started last has ended (at once when none runs).
  void wait();

 private:
  std::thread thread_;
};

}  // namespace plovane::updater
