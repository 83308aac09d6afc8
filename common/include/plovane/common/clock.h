#pragma once
// Time as the programs see it: a monotonic clock and a way to wait on it. Code that waits or
// measures time takes a Clock, so that tests run it on a fake one without waiting.

#include <chrono>

namespace plovane {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic: wall-clock changes never move it.
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleepFor(Duration duration) = 0;
};

// The system's monotonic clock, shared by the whole process.
Clock& steadyClock();

}  // namespace plovane
