#pragma once
// The application's main dispatch queue (macOS: dispatch_async on dispatch_get_main_queue()).

#include <functional>

namespace plovane::platform {

using DispatchBlock = std::function<void()>;

class MainQueue {
 public:
  // Submits `block` and returns at once: blocks run one at a time, in submission order, never
  // inside the call that submitted them. A block that throws ends there; the next one runs.
  // Throws, having queued nothing, std::system_error when the queue's thread cannot start (the
  // next call tries again) and std::bad_alloc.
  virtual void async(DispatchBlock block) = 0;

 protected:
  // Not destroyed through this interface: the process's one is never destroyed (threads may
  // still use it while the process exits), and fakes are destroyed as themselves.
  ~MainQueue() = default;
};

// The process's main queue: made on first use and never destroyed, so a block may still be
// running or waiting while the process exits. Only entry points call this.
MainQueue& systemMainQueue() noexcept;

}  // namespace plovane::platform
