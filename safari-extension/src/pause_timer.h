#pragma once
// The wait between attempts: asynchronous, so that the task's thread serves other messages
// meanwhile, and cut short by a cancellation. An interface so that tests see every pause and
// decide when it ends, without waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace plovane::safari {

class PauseTimer {
 public:
  virtual ~PauseTimer() = default;
  // Waits `duration`, or until cancel() ends the wait. One wait at a time.
  virtual boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration) = 0;
  // Ends the wait under way, and makes every later one end at once. From any thread: it is
  // how a cancellation reaches the task, which needs no executor of its own for it.
  virtual void cancel() = 0;
};

class PauseTimers {
 public:
  virtual ~PauseTimers() = default;
  virtual std::unique_ptr<PauseTimer> makeTimer(const boost::asio::any_io_executor& executor) = 0;
};

// Timers on the system's monotonic clock.
PauseTimers& steadyPauseTimers();

}  // namespace plovane::safari
