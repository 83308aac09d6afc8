#pragma once
// The application's main dispatch queue (in place of dispatch_async on the main queue), and
// the serial queue it is made of.

#include <functional>
#include <memory>

namespace plovane::platform {

using DispatchBlock = std::function<void()>;

// A serial queue: one worker thread, started when the queue is made; blocks run one at a
// time, in submission order, on that thread, so never inside the call that submitted them.
// Destroying the queue lets the blocks already submitted run, then joins the worker.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `block` and returns at once.
  void async(DispatchBlock block);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Submits `block` to the main queue and returns at once. The main queue is made on first
// use and lives as long as the process (it is never destroyed, so a block may still be
// running or waiting while the process exits).
void dispatchAsyncMain(DispatchBlock block);

}  // namespace plovane::platform
