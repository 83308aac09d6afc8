// The main queue's stand-in: a serial queue on a worker thread of its own.
#include "plovane/platform/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "serial_queue.h"

namespace plovane::platform {

namespace {

// An exception that left a block would end the worker's thread, and with it the process.
// The block that threw is over; the queue goes on with the next one.
void runGuarded(DispatchBlock& block) noexcept {
  try {
    block();
  } catch (...) {
  }
}

}  // namespace

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DispatchBlock> blocks;
  bool stopping = false;
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !blocks.empty(); });
      if (blocks.empty()) return;  // stopping, and everything submitted has run
      DispatchBlock block = std::move(blocks.front());
      blocks.pop_front();
      lock.unlock();
      runGuarded(block);
      block = nullptr;  // the block's captures go before the next block starts
      lock.lock();
    }
  }
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {
  state_->worker = std::thread([state = state_] { state->run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (state_->worker.joinable()) state_->worker.join();
}

void SerialQueue::async(DispatchBlock block) {
  {
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
  }
  state_->wake.notify_one();
}

namespace {

class SerialMainQueue final : public MainQueue {
 public:
  void async(DispatchBlock block) override {
    // Made on first use, so that a thread that cannot start fails this call and the next one
    // tries again; deliberately never destroyed: its worker may be busy while the process
    // exits, and a destructor run by exit() would pull the queue from under it.
    static SerialQueue* const queue = new SerialQueue();
    queue->async(std::move(block));
  }
};

}  // namespace

MainQueue& systemMainQueue() noexcept {
  // Stateless and trivially destructible: made at compile time and never torn down.
  static constinit SerialMainQueue mainQueue;
  return mainQueue;
}

}  // namespace plovane::platform
