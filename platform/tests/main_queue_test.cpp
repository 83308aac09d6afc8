#include "plovane/platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "serial_queue.h"

using namespace plovane::platform;

namespace {

// Generous bound so that a broken queue fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(20);

TEST(MainQueueTest, BlocksRunOneAtATimeInOrderOnOneOtherThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto done = std::make_shared<std::promise<void>>();
  {
    SerialQueue queue;
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i, opened] {
        if (i == 0) opened.wait();  // the submitter has to get past async() first
        if (running.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::yield();
        running.fetch_sub(1);
      });
    }
    // Every async() above returned while the first block was still held at the gate.
    gate->set_value();
  }  // the destructor lets all submitted blocks finish
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
  for (auto id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(MainQueueTest, ABlockThatThrowsEndsThereAndTheQueueGoesOn) {
  const std::function<void()> throws[] = {
      [] { throw std::bad_alloc(); },
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
      [] { throw 42; },  // not even an exception class
  };
  std::vector<int> ran;  // the worker's only until the queue is destroyed
  auto captured = std::make_shared<int>(0);
  {
    SerialQueue queue;
    int step = 0;
    for (const auto& fault : throws) {
      queue.async([&ran, step] { ran.push_back(step); });
      queue.async([fault, captured] { fault(); });
      ++step;
    }
    queue.async([&ran, step] { ran.push_back(step); });
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(captured.use_count(), 1) << "the captures of a block that threw are released";

  // The process-wide queue survives a throwing block too.
  systemMainQueue().async([] { throw std::bad_alloc(); });
  auto after = std::make_shared<std::promise<void>>();
  systemMainQueue().async([after] { after->set_value(); });
  EXPECT_EQ(after->get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(MainQueueTest, MainQueueKeepsOneWorkerAcrossSubmissions) {
  std::thread::id first, second;
  auto a = std::make_shared<std::promise<std::thread::id>>();
  auto b = std::make_shared<std::promise<std::thread::id>>();
  systemMainQueue().async([a] { a->set_value(std::this_thread::get_id()); });
  systemMainQueue().async([b] { b->set_value(std::this_thread::get_id()); });
  auto fa = a->get_future(), fb = b->get_future();
  ASSERT_EQ(fa.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(kPatience), std::future_status::ready);
  first = fa.get();
  second = fb.get();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

}  // namespace
