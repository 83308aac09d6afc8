#include "pause_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace plovane::safari {

namespace asio = boost::asio;

namespace {

class SteadyPauseTimer final : public PauseTimer {
 public:
  explicit SteadyPauseTimer(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> pause(std::chrono::nanoseconds duration) override {
    // The wait is set up under the lock that cancel() takes, so that the two never touch the
    // timer at once; a cancelled timer's waits end at once.
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, duration](auto handler) {
          std::lock_guard lock(mutex_);
          timer_.expires_after(cancelled_ ? std::chrono::nanoseconds::zero() : duration);
          timer_.async_wait(std::move(handler));
        },
        token);
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  std::mutex mutex_;
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

class SteadyPauseTimers final : public PauseTimers {
 public:
  std::unique_ptr<PauseTimer> makeTimer(const asio::any_io_executor& executor) override {
    return std::make_unique<SteadyPauseTimer>(executor);
  }
};

}  // namespace

PauseTimers& steadyPauseTimers() {
  static SteadyPauseTimers timers;
  return timers;
}

}  // namespace plovane::safari
