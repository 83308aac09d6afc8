#pragma once
// The shared pool of worker threads on which every message's task runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace plovane::safari {

class WorkerPool {
 public:
  // Starts the threads (at least two). Throws what starting a thread throws.
  WorkerPool();
  // Stops the threads without waiting for the work still queued, which is then let go: a task
  // whose work was lost must not keep the process from ending.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  void stop() noexcept;

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace plovane::safari
