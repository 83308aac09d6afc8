#pragma once
// A serial queue on a thread of its own: what the main queue's and Safari's stand-ins are
// made of.

#include <memory>

#include "plovane/platform/main_queue.h"

namespace plovane::platform {

// One worker thread, started when the queue is made; blocks run one at a time, in submission
// order, on that thread, so never inside the call that submitted them. A block that throws
// ends there; the exception goes no further and the next block runs. Destroying the queue
// lets the blocks already submitted run, then joins the worker.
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

}  // namespace plovane::platform
