#include "pause_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plovane::safari {

namespace asio = boost::asio;

namespace {

class SteadyPauseTimer final : public PauseTimer {
 public:
  explicit SteadyPauseTimer(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> pause(std::chrono::nanoseconds duration) override {
    timer_.expires_after(duration);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled: ends early
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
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
