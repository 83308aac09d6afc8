#pragma once
// A clock for tests: time moves only when the code under test waits, by exactly what it asked
// for, and every wait is recorded.

#include <vector>

#include "plovane/common/clock.h"

namespace plovane::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleepFor(Duration duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  // Moves time on without a wait, as if work had taken that long.
  void advance(Duration duration) { now_ += duration; }

  std::vector<Duration> sleeps;

 private:
  TimePoint now_{};
};

}  // namespace plovane::testing
