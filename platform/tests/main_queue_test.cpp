#include "plovane/platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

TEST(MainQueueTest, MainQueueKeepsOneWorkerAcrossSubmissions) {
  std::thread::id first, second;
  auto a = std::make_shared<std::promise<std::thread::id>>();
  auto b = std::make_shared<std::promise<std::thread::id>>();
  dispatchAsyncMain([a] { a->set_value(std::this_thread::get_id()); });
  dispatchAsyncMain([b] { b->set_value(std::this_thread::get_id()); });
  auto fa = a->get_future(), fb = b->get_future();
  ASSERT_EQ(fa.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(kPatience), std::future_status::ready);
  first = fa.get();
  second = fb.get();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

}  // namespace
