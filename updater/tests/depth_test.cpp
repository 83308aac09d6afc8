// Deeply nested input for both decoders of outside files, generated: a fuzzer never builds
// it. Each shape at each depth must give the documented outcome without a crash, on a
// thread stack as small as the smallest a platform gives a thread.

#include <pthread.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>

#include "job.h"
#include "update_error.h"

namespace plovane::updater {
namespace {

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A secondary thread on macOS gets 512 KiB. Sanitizer builds pad every frame, so they get
// more room for the same depth.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSmallStack = 8 << 20;
#else
constexpr std::size_t kSmallStack = 512 << 10;
#endif
#else
constexpr std::size_t kSmallStack = 512 << 10;
#endif

// Runs `work` to its end on a thread with a stack of `bytes`.
void onStackOf(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

enum class Shape { arrays, objects, mixed };

// A value nested `levels` deep: [[[0]]], {"a":{"a":0}}, or arrays and objects by turns.
std::string nested(Shape shape, std::size_t levels) {
  std::string open, close;
  open.reserve(levels * 5);
  close.reserve(levels);
  for (std::size_t i = 0; i < levels; ++i) {
    const bool array = shape == Shape::arrays || (shape == Shape::mixed && i % 2 == 0);
    open += array ? "[" : R"({"a":)";
    close += array ? "]" : "}";
  }
  return open + "0" + std::string(close.rbegin(), close.rend());
}

std::string validJobWith(const std::string& extra) {
  return R"({"app":"/Applications/Plovane.app","stagedApp":"/j/stage/Plovane.app",)"
         R"("version":"1.4.2","team":"ABCDE12345","parentPid":4242,"nonce":")" +
         std::string(kNonce) + R"(","job":"/j","resultFile":"/r.json","ninth":)" + extra + "}";
}

std::string healthWith(const std::string& extra) {
  return R"({"nonce":")" + std::string(kNonce) + R"(","version":"1.4.2","ninth":)" + extra + "}";
}

TEST(DeepInput, EveryShapeAtEveryDepthGivesTheDocumentedOutcome) {
  Job job;
  job.nonce = kNonce;
  job.version = "1.4.2";
  const std::pair<Shape, const char*> shapes[] = {
      {Shape::arrays, "arrays"}, {Shape::objects, "objects"}, {Shape::mixed, "mixed"}};
  for (const auto& [shape, name] : shapes) {
    for (std::size_t levels : {10u, 1'000u, 100'000u, 500'000u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(levels));
      const std::string value = nested(shape, levels);
      // The extra key sits one level below the top: it is ignored as long as the whole text
      // stays within the cap, and the text does not decode beyond it.
      const bool withinCap = levels + 1 <= kMaxJsonDepth;
      onStackOf(kSmallStack, [&] {
        Result<Job> decoded = decodeJob(validJobWith(value));
        EXPECT_EQ(decoded.ok(), withinCap);
        if (decoded.ok()) {
          EXPECT_EQ(decoded->version, "1.4.2");
        } else {
          EXPECT_FALSE(isUpdateError(decoded.error()));
        }
        EXPECT_FALSE(decodeJob(value).ok()) << "not an object";
        EXPECT_FALSE(decodeJob(validJobWith(value).substr(0, 200 + levels)).ok()) << "cut short";
        // A health file must hold strings only: never healthy, at any depth.
        EXPECT_FALSE(healthFileMatches(healthWith(value), job));
        EXPECT_FALSE(healthFileMatches(value, job));
      });
    }
  }
  // The cap itself: exactly at it decodes, one more does not.
  const std::string atCap = nested(Shape::arrays, kMaxJsonDepth - 1);
  EXPECT_TRUE(decodeJob(validJobWith(atCap)).ok());
  EXPECT_FALSE(decodeJob(validJobWith("[" + atCap + "]")).ok());
  EXPECT_GE(kMaxJsonDepth, 1'001u) << "a ninth key nested 1,000 levels must be ignored";
}

}  // namespace
}  // namespace plovane::updater
