#include "worker_pool.h"

#include <algorithm>

namespace plovane::safari {

namespace {

// Runs `context` until it is stopped; a task that throws ends there, and the thread goes on
// with the next one instead of ending the process.
void runGuarded(boost::asio::io_context& context) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

WorkerPool::WorkerPool() {
  const unsigned size = std::max(2u, std::thread::hardware_concurrency());
  try {
    workers_.reserve(size);
    for (unsigned i = 0; i < size; ++i) {
      auto worker = std::make_unique<Worker>();
      Worker& started = *worker;
      worker->thread = std::thread([&started]() noexcept { runGuarded(started.context); });
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

boost::asio::any_io_executor WorkerPool::nextWorker() noexcept {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context.get_executor();
}

void WorkerPool::stop() noexcept {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->context.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  workers_.clear();  // each worker's leftover work goes with its event loop
}

}  // namespace plovane::safari
