#pragma once
// The application's main dispatch queue (in place of dispatch_async on the main queue), and
// the serial queue it is made of.

#include <functional>
#include <memory>

namespace plovane::platform {

using DispatchBlock = std::function<void()>;

// A serial queue: one worker thread, started when the queue is made; blocks run one at a
// time, in submission order, on that thread, so never inside the call that submitted them.
// A block that throws ends there; the exception goes no further and the next block runs.
// Destroying the queue lets the blocks already submitted run, then joins the worker.
class SerialQueue {
 public:
  // Throws std::system_error when the worker thread cannot start, std::bad_alloc.
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `block` and returns at once. Throws std::bad_alloc, and then has queued nothing.
  void async(DispatchBlock block);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Submits `block` to the main queue and returns at once. The main queue is made on first
// use and lives as long as the process (it is never destroyed, so a block may still be
// running or waiting while the process exits). Throws, having queued nothing, what making
// the queue or queueing throws: std::system_error when the queue's thread cannot start (the
// next call tries again), std::bad_alloc.
void dispatchAsyncMain(DispatchBlock block);

}  // namespace plovane::platform
