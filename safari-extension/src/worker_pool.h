#pragma once
// The shared pool of worker threads on which every message's task runs. Each worker is one
// thread with an event loop of its own, and a task stays on the worker it was given: its
// coroutine, its socket and its timers are never touched by two threads at once, with no strand
// to make per message.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace plovane::safari {

class WorkerPool {
 public:
  // Starts the workers (at least two). Throws what starting a thread throws.
  WorkerPool();
  // Stops the workers without waiting for the work still queued, which is then let go: a task
  // whose work was lost must not keep the process from ending.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The next worker's executor, in turn. From any thread.
  boost::asio::any_io_executor nextWorker() noexcept;

 private:
  struct Worker {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  void stop() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace plovane::safari
