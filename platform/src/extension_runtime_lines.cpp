#include "extension_runtime_lines.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "plovane/common/file_io.h"

namespace plovane::platform {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Room kept for one request line from the start.
constexpr std::size_t kUsualLineBytes = 64 * 1024;

// The message of a request line's input items: the value under "message" in the "userInfo"
// object of the first item, when that item is an object with a "userInfo" member.
std::optional<std::string> messageOf(const json::value* inputItems) {
  if (!inputItems || !inputItems->is_array() || inputItems->get_array().empty()) return std::nullopt;
  const json::object* item = inputItems->get_array().front().if_object();
  if (!item) return std::nullopt;
  const json::value* userInfo = item->if_contains("userInfo");
  if (!userInfo || !userInfo->is_object()) return std::nullopt;
  const json::value* message = userInfo->get_object().if_contains("message");
  if (!message) return std::nullopt;
  return json::serialize(*message);
}

class Runtime;

// A request as the runtime keeps it until its completion line is written.
class RuntimeContext final : public ExtensionContext {
 public:
  RuntimeContext(Runtime& runtime, std::uint64_t serial, std::string requestNumber,
                 std::optional<std::string> message)
      : runtime_(runtime), serial_(serial), requestNumber_(std::move(requestNumber)),
        message_(std::move(message)) {}

  const std::optional<std::string>& message() const override { return message_; }
  void completeRequest(std::string reply) override;
  void setCancellationHandler(std::function<void()> cancel) override;

  std::uint64_t serial() const { return serial_; }
  // Main thread only.
  std::function<void()> cancelHandler;

 private:
  Runtime& runtime_;
  std::uint64_t serial_;
  std::string requestNumber_;  // as it stood in the request line
  std::optional<std::string> message_;
  std::atomic<bool> completed_{false};
};

// The main thread as a queue for the handler. Blocks wait in a queue of the runtime's own, not
// in the main loop's, so that the ones that never ran are let go before the handler is.
class MainThreadQueue final : public MainQueue {
 public:
  explicit MainThreadQueue(asio::io_context& main) : main_(main) {}
  ~MainThreadQueue() = default;

  void async(DispatchBlock block) override {
    // The wake-up first: when it cannot be queued, neither is the block. Under the lock, so
    // that the wake-up cannot look for the block before it is there.
    std::lock_guard lock(mutex_);
    asio::post(main_, [this]() noexcept { runNext(); });
    blocks_.push_back(std::move(block));
  }

  // Lets go of the blocks that have not run (the main loop has ended).
  void discardPending() noexcept {
    for (;;) {
      DispatchBlock block;  // goes outside the lock: what it holds may take the lock again
      std::lock_guard lock(mutex_);
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
  }

 private:
  // One wake-up per block; a wake-up that finds no block had its block's push fail.
  void runNext() noexcept {
    DispatchBlock block;
    {
      std::lock_guard lock(mutex_);
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    try {
      block();
    } catch (...) {
      // A block that throws ends there; the next one runs.
    }
  }

  asio::io_context& main_;
  std::mutex mutex_;
  std::deque<DispatchBlock> blocks_;
};

class Runtime {
 public:
  Runtime(int inputFd, int outputFd, std::chrono::milliseconds grace)
      : inputFd_(inputFd), outputFd_(outputFd), grace_(grace) {}

  // Throws what making the handler or starting the input thread throws (std::system_error,
  // std::bad_alloc); once the input thread runs, nothing.
  int run(const HandlerFactory& makeHandler) {
    std::unique_ptr<ExtensionRequestHandling> handler = makeHandler(mainThread_);
    std::thread reader([this, &handler]() noexcept { readInput(*handler); });
    runMainThread();
    reader.join();
    // What never ran on the main thread goes before the handler does: it may hold the
    // handler's own work.
    mainThread_.discardPending();
    handler.reset();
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
      if (endedAt_) return callGuarded(cancel);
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
    inputEnded_ = true;
    try {
      asio::post(main_, [this] { endOfInput(); });
    } catch (...) {
      // Without memory to post it, the main thread is stopped instead, and sees the flag.
      main_.stop();
    }
  }

  void readRequests(ExtensionRequestHandling& handler) {
    std::string pending;
    try {
      pending.reserve(kUsualLineBytes);  // a usual line then needs no allocation to be held
    } catch (...) {
      // Each line asks for its memory as it comes.
    }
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
    std::shared_ptr<RuntimeContext> context;
    {
      // Parsed into an arena that goes whole when the line's values have been taken out; a
      // usual line fits the part of it on the stack and needs no allocation to be read.
      unsigned char scratch[16 * 1024];
      json::monotonic_resource arena(scratch, sizeof scratch);
      json::parse_options options;
      options.max_depth = kMaxMessageDepth;
      boost::system::error_code ec;
      json::value root = json::parse(line, ec, &arena, options);
      if (ec || !root.is_object()) return;  // no request number to answer
      const json::object& object = root.get_object();
      const json::value* number = object.if_contains("request");
      if (!number || !(number->is_int64() || number->is_uint64())) return;
      context = std::make_shared<RuntimeContext>(*this, nextSerial_++, json::serialize(*number),
                                                 messageOf(object.if_contains("inputItems")));
    }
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

  // The main thread: runs what is posted to it until every request has been completed after
  // the end of input, or the grace period after the end of input has passed. Waiting for the
  // deadline needs no memory: the end is certain even when nothing more can be allocated.
  void runMainThread() noexcept {
    for (;;) {
      try {
        if (!endedAt_) {
          main_.run_one();
        } else if (std::chrono::steady_clock::now() < *endedAt_ + grace_) {
          main_.run_one_until(*endedAt_ + grace_);
        } else {
          return;  // the requests still open are given up
        }
      } catch (...) {
        // A block that throws ends there; the main thread goes on.
      }
      if (done_) return;
      if (main_.stopped()) {
        main_.restart();
        if (inputEnded_) endOfInput();
      }
    }
  }

  // Main thread.
  void endOfInput() noexcept {
    if (endedAt_) return;
    endedAt_ = std::chrono::steady_clock::now();
    for (auto& [serial, context] : open_) {
      if (auto cancel = std::exchange(context->cancelHandler, nullptr)) callGuarded(cancel);
    }
    finishIfDone();
  }

  void finishIfDone() {
    if (endedAt_ && open_.empty()) done_ = true;
  }

  int inputFd_;
  int outputFd_;
  std::chrono::milliseconds grace_;
  asio::io_context main_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{main_.get_executor()};
  MainThreadQueue mainThread_{main_};
  std::uint64_t nextSerial_ = 0;  // input thread only
  std::atomic<bool> inputEnded_{false};  // set by the input thread when it is done
  // Main thread only.
  std::unordered_map<std::uint64_t, std::shared_ptr<RuntimeContext>> open_;
  std::optional<std::chrono::steady_clock::time_point> endedAt_;  // when the end of input was seen
  bool done_ = false;
};

void RuntimeContext::completeRequest(std::string reply) {
  // The line is made before the request counts as completed: a completion that throws (no
  // memory) has not happened, and the handler can still complete the request otherwise.
  if (completed_) return;
  std::string line;
  line.reserve(reply.size() + requestNumber_.size() + 64);
  line.append(R"({"request":)").append(requestNumber_).append(R"(,"items":[{"userInfo":{"message":)");
  line.append(reply).append("}}]}\n");
  if (completed_.exchange(true)) return;
  try {
    runtime_.deliver(serial_, std::move(line));
  } catch (...) {
    completed_ = false;
    throw;
  }
}

void RuntimeContext::setCancellationHandler(std::function<void()> cancel) {
  runtime_.storeCancelHandler(serial_, std::move(cancel));
}

}  // namespace

int runLineRuntime(const HandlerFactory& makeHandler, int inputFd, int outputFd,
                   std::chrono::milliseconds grace) {
  // A reader of our completions that goes away must not kill the process mid-request.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Runtime runtime(inputFd, outputFd, grace);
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
