#pragma once
// Deeply nested JSON for the readers of outside input, and a thread with the smallest stack
// that the platform gives a secondary thread, to run a reader on.

#include <pthread.h>

#include <string>
#include <string_view>

namespace plovane::testing {

// The shapes and depths that every reader of outside JSON is tried with.
inline constexpr std::string_view kNestingShapes[] = {"arrays", "objects", "mixed"};
inline constexpr int kNestingLevels[] = {10, 1'000, 100'000, 500'000};

// A value nested `levels` deep: arrays, objects with one member, or the two alternating.
inline std::string nestedJson(std::string_view shape, int levels) {
  auto isArray = [&](int level) { return shape == "arrays" || (shape == "mixed" && level % 2 == 0); };
  std::string text;
  for (int i = 0; i < levels; ++i) text.append(isArray(i) ? "[" : "{\"k\":");
  text.push_back('0');
  for (int i = levels - 1; i >= 0; --i) text.push_back(isArray(i) ? ']' : '}');
  return text;
}

// Runs `body` to its end on a thread with a 512 KiB stack.
template <typename F>
bool runOnSmallStack(F&& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<F*>(argument))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attributes, trampoline, &body) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace plovane::testing
