#include "extension_runtime_lines.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>
#include <unordered_map>
#include <utility>

#include "plovane/common/file_io.h"

namespace plovane::platform {

namespace asio = boost::asio;
namespace json = boost::json;

std::optional<ExtensionItem> asExtensionItem(const json::value& item) {
  const json::object* object = item.if_object();
  if (!object) return std::nullopt;
  const json::value* userInfo = object->if_contains("userInfo");
  if (!userInfo) return std::nullopt;
  ExtensionItem result;
  if (const json::object* dictionary = userInfo->if_object()) result.userInfo = *dictionary;
  return result;
}

namespace {

class Runtime;

// A request as the runtime keeps it until its completion line is written.
class RuntimeContext final : public ExtensionContext {
 public:
  RuntimeContext(Runtime& runtime, std::uint64_t serial, json::value requestNumber,
                 std::vector<json::value> items)
      : runtime_(runtime), serial_(serial), requestNumber_(std::move(requestNumber)),
        items_(std::move(items)) {}

  const std::vector<json::value>& inputItems() const override { return items_; }
  void completeRequestReturningItems(std::vector<ExtensionItem> items) override;
  void setCancellationHandler(std::function<void()> cancel) override;

  std::uint64_t serial() const { return serial_; }
  // Main thread only.
  std::function<void()> cancelHandler;

 private:
  Runtime& runtime_;
  std::uint64_t serial_;
  json::value requestNumber_;
  std::vector<json::value> items_;
  std::atomic<bool> completed_{false};
};

class Runtime {
 public:
  Runtime(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {}

  // Throws what making the handler or starting the input thread throws (std::system_error,
  // std::bad_alloc); once the input thread runs, nothing.
  int run(const HandlerFactory& makeHandler) {
    auto handler = makeHandler(ExtensionExecutors{main_.get_executor(), pool_.get_executor()});
    startPool();
    std::thread reader;
    try {
      reader = std::thread([this, &handler]() noexcept { readInput(*handler); });
    } catch (...) {
      stopPool();
      throw;
    }
    // A handler that throws on the main thread ends there; the main thread goes on.
    runGuarded(main_);
    reader.join();
    stopPool();
    return 0;
  }

  // Any thread: hands a finished completion line to the main thread, which writes it.
  void deliver(std::uint64_t serial, std::string line) {
    asio::post(main_, [this, serial, line = std::move(line)] {
      (void)writeAll(outputFd_, line);  // a closed output leaves nobody to tell
      open_.erase(serial);
      finishIfDone();
    });
  }

  void storeCancelHandler(std::uint64_t serial, std::function<void()> cancel) {
    asio::post(main_, [this, serial, cancel = std::move(cancel)]() mutable {
      auto it = open_.find(serial);
      if (it == open_.end()) return;
      if (inputEnded_) return callGuarded(cancel);
      it->second->cancelHandler = std::move(cancel);
    });
  }

 private:
  // A cancellation that throws leaves its request to complete on its own; the others are
  // still cancelled.
  static void callGuarded(const std::function<void()>& cancel) noexcept {
    try {
      cancel();
    } catch (...) {
    }
  }

  // The input thread. Nothing may leave it: the process would end with every request in
  // flight. Whatever is thrown past the reading itself counts as the end of input.
  void readInput(ExtensionRequestHandling& handler) noexcept {
    try {
      readRequests(handler);
    } catch (...) {
    }
    try {
      asio::post(main_, [this] { endOfInput(); });
    } catch (...) {
      // Without memory to say that input ended, the main thread cannot be told; stop it so the
      // process still ends.
      main_.stop();
    }
  }

  void readRequests(ExtensionRequestHandling& handler) {
    std::string pending;
    bool skipping = false;  // inside a line that went past the limit
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inputFd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        std::size_t newline = data.find('\n');
        std::string_view piece = data.substr(0, newline);
        if (!skipping) {
          if (pending.size() + piece.size() > kMaxRequestLineBytes || !append(pending, piece)) {
            skipping = true;  // too long, or no memory to hold it
            pending.clear();
            pending.shrink_to_fit();
          }
        }
        if (newline == std::string_view::npos) break;
        if (!skipping) handleLineGuarded(handler, pending);
        pending.clear();
        skipping = false;
        data.remove_prefix(newline + 1);
      }
    }
    if (!skipping && !pending.empty()) handleLineGuarded(handler, pending);
  }

  static bool append(std::string& pending, std::string_view piece) noexcept {
    try {
      pending.append(piece);
      return true;
    } catch (...) {
      return false;
    }
  }

  // A line whose handling throws ends there, as a line that cannot be read does; the next line
  // is read.
  void handleLineGuarded(ExtensionRequestHandling& handler, std::string_view line) noexcept {
    try {
      handleLine(handler, line);
    } catch (...) {
    }
  }

  void handleLine(ExtensionRequestHandling& handler, std::string_view line) {
    json::parse_options options;
    options.max_depth = kMaxMessageDepth;
    boost::system::error_code ec;
    json::value root = json::parse(line, ec, {}, options);
    if (ec || !root.is_object()) return;  // no request number to answer
    json::object& object = root.get_object();
    json::value* number = object.if_contains("request");
    if (!number || !(number->is_int64() || number->is_uint64())) return;

    std::vector<json::value> items;
    if (json::value* given = object.if_contains("inputItems"); given && given->is_array()) {
      for (json::value& item : given->get_array()) items.push_back(std::move(item));
    }
    auto context = std::make_shared<RuntimeContext>(*this, nextSerial_++, *number, std::move(items));
    // Registered before the handler sees it, so a completion always finds it. A request that
    // cannot be registered is dropped here, unseen by the handler.
    asio::post(main_, [this, context] { open_.emplace(context->serial(), context); });
    try {
      handler.beginRequest(context);
    } catch (...) {
      // The handler gave the request up: the end of input no longer waits for it (a
      // completion that comes anyway is still written).
      asio::post(main_, [this, serial = context->serial()] {
        open_.erase(serial);
        finishIfDone();
      });
    }
  }

  // Main thread.
  void endOfInput() {
    inputEnded_ = true;
    for (auto& [serial, context] : open_) {
      if (auto cancel = std::exchange(context->cancelHandler, nullptr)) callGuarded(cancel);
    }
    finishIfDone();
  }

  void finishIfDone() {
    if (inputEnded_ && open_.empty()) work_.reset();
  }

  // Runs `context` until it has no more work; a handler that throws ends there, and the
  // thread goes on with the next one instead of ending the process.
  static void runGuarded(asio::io_context& context) noexcept {
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
      }
    }
  }

  // The worker pool: a few threads, each running the pool's context guarded. Throws what
  // starting a thread throws (the threads already started end with the pool's work).
  void startPool() {
    const unsigned size = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < size; ++i) poolThreads_.emplace_back([this]() noexcept { runGuarded(pool_); });
    } catch (...) {
      stopPool();
      throw;
    }
  }

  // Lets the pool's threads end once its work is done, and waits for them.
  void stopPool() noexcept {
    poolWork_.reset();
    for (std::thread& thread : poolThreads_) thread.join();
    poolThreads_.clear();
  }

  int inputFd_;
  int outputFd_;
  asio::io_context main_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{main_.get_executor()};
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> poolWork_{pool_.get_executor()};
  std::vector<std::thread> poolThreads_;
  std::uint64_t nextSerial_ = 0;  // input thread only
  // Main thread only.
  std::unordered_map<std::uint64_t, std::shared_ptr<RuntimeContext>> open_;
  bool inputEnded_ = false;
};

void RuntimeContext::completeRequestReturningItems(std::vector<ExtensionItem> items) {
  // The line is made before the request counts as completed: a completion that throws (no
  // memory) has not happened, and the handler can still complete the request otherwise.
  if (completed_) return;
  json::array out;
  for (auto& item : items) {
    json::object entry;
    if (item.userInfo) entry["userInfo"] = std::move(*item.userInfo);
    out.push_back(std::move(entry));
  }
  json::object line;
  line["request"] = requestNumber_;
  line["items"] = std::move(out);
  std::string text = json::serialize(line) + "\n";
  if (completed_.exchange(true)) return;
  try {
    runtime_.deliver(serial_, std::move(text));
  } catch (...) {
    completed_ = false;
    throw;
  }
}

void RuntimeContext::setCancellationHandler(std::function<void()> cancel) {
  runtime_.storeCancelHandler(serial_, std::move(cancel));
}

}  // namespace

int runLineRuntime(const HandlerFactory& makeHandler, int inputFd, int outputFd) {
  // A reader of our completions that goes away must not kill the process mid-request.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Runtime runtime(inputFd, outputFd);
    return runtime.run(makeHandler);
  } catch (...) {
    // The runtime could not start (its threads, its handler, memory): no request was taken.
    return kRuntimeFailedToStart;
  }
}

int extensionMain(const HandlerFactory& makeHandler) {
  return runLineRuntime(makeHandler, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace plovane::platform
