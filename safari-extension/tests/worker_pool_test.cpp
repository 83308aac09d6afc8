#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <new>
#include <thread>

#include "worker_pool.h"

namespace plovane::safari {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `work` on `worker` and waits for it.
template <typename Work>
auto runOn(const asio::any_io_executor& worker, Work work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  asio::post(worker, [&task] { task(); });
  EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
  return result.get();
}

TEST(WorkerPool, TasksGoToTheWorkersInTurnAndATaskThatThrowsCostsOnlyItself) {
  WorkerPool pool;
  // Taken in turn, the workers are at least two threads, and one worker is always one thread.
  const asio::any_io_executor first = pool.nextWorker();
  const asio::any_io_executor second = pool.nextWorker();
  const auto firstThread = runOn(first, [] { return std::this_thread::get_id(); });
  EXPECT_NE(firstThread, runOn(second, [] { return std::this_thread::get_id(); }));
  EXPECT_EQ(firstThread, runOn(first, [] { return std::this_thread::get_id(); }));

  asio::post(first, [] { throw std::bad_alloc(); });
  EXPECT_EQ(firstThread, runOn(first, [] { return std::this_thread::get_id(); })) << "the worker goes on";
}

// A task whose work never ends (here: one that queues itself again and again) must not keep
// the pool, and with it the process, from ending.
TEST(WorkerPool, EndsWithoutWaitingForWorkLeftInIt) {
  auto pool = std::make_unique<WorkerPool>();
  const asio::any_io_executor worker = pool->nextWorker();
  std::function<void()> again = [&] { asio::post(worker, again); };
  asio::post(worker, again);
  std::promise<void> ended;
  std::thread ending([&] {
    pool.reset();
    ended.set_value();
  });
  const bool endedInTime = ended.get_future().wait_for(20s) == std::future_status::ready;
  ending.join();
  EXPECT_TRUE(endedInTime);
}

}  // namespace
}  // namespace plovane::safari
