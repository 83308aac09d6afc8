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
    threads_.reserve(size);
    for (unsigned i = 0; i < size; ++i) threads_.emplace_back([this]() noexcept { runGuarded(context_); });
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() noexcept {
  work_.reset();
  context_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace plovane::safari
