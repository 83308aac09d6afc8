/*
 * Backs the process-wide Clock with the standard steady clock and thread sleep, through one
 * instance built on the first call.
 */
#include "plovane/common/clock.h"

#include <thread>

namespace plovane {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace plovane
