#include "web_extension_handler.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <exception>

#include "plovane/common/identifiers.h"

namespace plovane::safari {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::ExtensionContext;

ReplyRecord invalidRequestReply() { return {400, R"({"ok":false,"error":"Invalid native request."})"}; }
ReplyRecord unavailableReply() { return {503, R"({"ok":false,"error":"Plovane is unavailable."})"}; }

namespace {

// The message of the context, checked against the route policy.
std::optional<SafariBridgeRequest> intake(const ExtensionContext& context) {
  const std::optional<std::string>& text = context.message();
  if (!text) return std::nullopt;
  // Read into an arena that goes whole with the tree, however deep it nests; a usual message
  // fits the part of it on the stack.
  unsigned char scratch[8 * 1024];
  json::monotonic_resource arena(scratch, sizeof scratch);
  json::parse_options options;
  options.max_depth = kMaxMessageDepth;
  boost::system::error_code ec;
  json::value message = json::parse(*text, ec, &arena, options);
  if (ec || !message.is_object()) return std::nullopt;
  auto request = SafariBridgeRequest::fromMessage(message.get_object());
  if (!request) return std::nullopt;  // a writer failure counts as a refusal too
  return std::move(request).value();
}

// Short enough to need no memory of its own: it stands for a start that threw.
Error startFailed() noexcept { return Error{"start failed", {}}; }

Error unavailable() { return bridgeFailure(SafariBridgeError::unavailable); }

}  // namespace

// One admitted message, with everything its task needs made up front: the bridge that serves
// its attempts and the timer of its pauses. Whatever ends the task, the message is answered
// and the bridge's session closed when the task goes: a task whose work is lost (a failed
// allocation inside the libraries) still gives the 503 reply.
struct SafariWebExtensionHandler::Task {
  Task(SafariBridgeRequest r, std::shared_ptr<ExtensionContext> c, std::unique_ptr<Bridge> b,
       std::unique_ptr<PauseTimer> p)
      : request(std::move(r)), context(std::move(c)), bridge(std::move(b)), pause(std::move(p)) {}
  ~Task() {
    finish(nullptr);
    try {
      bridge->finishTasksAndInvalidate();
    } catch (...) {
      // The message is answered; a session that will not close takes nothing from it.
    }
  }

  // Completes the request with `record`, or with the 503 reply when there is none or it
  // cannot be delivered (a completion that threw did not happen); once, later calls do nothing.
  void finish(const ReplyRecord* record) noexcept {
    if (replied.exchange(true)) return;
    try {
      if (record) return reply(*context, *record);
    } catch (...) {
    }
    try {
      reply(*context, unavailableReply());
    } catch (...) {
      // Nothing is left to answer with.
    }
  }

  SafariBridgeRequest request;
  std::shared_ptr<ExtensionContext> context;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<PauseTimer> pause;
  std::atomic<bool> cancelled{false};  // set from the main thread
  std::atomic<bool> replied{false};
};

SafariWebExtensionHandler::SafariWebExtensionHandler(HandlerServices services,
                                                     std::filesystem::path extensionBundle)
    : services_(std::move(services)), extensionBundle_(std::move(extensionBundle)) {}

void SafariWebExtensionHandler::reply(ExtensionContext& context, const ReplyRecord& record) {
  context.completeRequest(json::serialize(json::object{{"status", record.status}, {"body", record.body}}));
}

void SafariWebExtensionHandler::beginRequest(std::shared_ptr<ExtensionContext> context) noexcept {
  // Nothing thrown here may reach the runtime's input thread: a message that cannot be taken
  // on (memory, a context that fails) gets the 503 reply instead.
  std::shared_ptr<Task> task;
  try {
    auto request = intake(*context);
    if (!request) return reply(*context, invalidRequestReply());

    const boost::asio::any_io_executor worker = services_.nextWorker();
    task = std::make_shared<Task>(std::move(*request), context, services_.bridges.makeBridge(),
                                  services_.pauses.makeTimer(worker));
    // Weak: the runtime keeps the handler until the request is completed, the task the context.
    // Runs on the main thread; the timer takes a cancellation from any thread.
    context->setCancellationHandler([weak = std::weak_ptr<Task>(task)]() noexcept {
      if (auto alive = weak.lock()) {
        alive->cancelled = true;
        alive->pause->cancel();
      }
    });
    asio::co_spawn(worker, run(task), [task](std::exception_ptr failure) noexcept {
      // Nothing may leave a request open: whatever escaped, the message gets the 503 reply.
      if (failure) task->finish(nullptr);
    });
  } catch (...) {
    // A task that was made answers for itself, once.
    if (task) return task->finish(nullptr);
    try {
      reply(*context, unavailableReply());
    } catch (...) {
      // Nothing is left to answer with.
    }
  }
}

asio::awaitable<void> SafariWebExtensionHandler::run(std::shared_ptr<Task> task) {
  std::optional<ReplyRecord> record;
  try {
    record = co_await answer(*task);
  } catch (...) {
    record.reset();  // whatever was thrown, the message gets the 503 reply
  }
  task->finish(record ? &*record : nullptr);
}

asio::awaitable<ReplyRecord> SafariWebExtensionHandler::answer(Task& task) {
  Bridge& bridge = *task.bridge;
  auto first = co_await bridge.send(task.request);
  if (first) co_return first.value();

  bool activates;
  if (task.request.route() == "/capture") {
    activates = false;
  } else if (task.request.route() == "/open") {
    activates = true;
  } else {
    co_return unavailableReply();
  }

  Status launched = co_await launchFromMainThread(activates);
  if (!launched) co_return unavailableReply();

  for (int attempt = 1; attempt <= kAttemptsAfterLaunch; ++attempt) {
    if (task.cancelled) co_return unavailableReply();
    co_await task.pause->pause(kPauseBeforeAttempt);
    if (task.cancelled) co_return unavailableReply();
    auto again = co_await bridge.send(task.request);
    if (again) co_return again.value();
  }
  co_return unavailableReply();
}

asio::awaitable<Status> SafariWebExtensionHandler::launchFromMainThread(bool activates) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      [this, activates](auto handler) noexcept {
        // Nothing may be thrown from here: it would not reach this coroutine, which would then
        // wait for ever. A start that cannot be handed to the main thread (no memory) is a start
        // that failed.
        using Handler = decltype(handler);
        // The task goes on on its own executor, whatever thread the workspace answers on; the
        // awaiting handler is move-only and resumed once.
        struct Once {
          explicit Once(Handler h) : handler(std::move(h)) {}
          static void resume(const std::shared_ptr<Once>& self, Status status) noexcept {
            if (self->called.exchange(true)) return;
            self->status = std::move(status);
            try {
              asio::post(asio::get_associated_executor(self->handler),
                         [self]() mutable { std::move(self->handler)(std::move(self->status)); });
            } catch (...) {
              // No memory to hand it over: the task goes on here rather than not at all (a
              // handler let go unresumed must post its own clean-up, which could not be done
              // either). Nothing else touches the task meanwhile.
              std::move(self->handler)(std::move(self->status));
            }
          }
          Handler handler;
          Status status;
          std::atomic<bool> called{false};
        };
        std::shared_ptr<Once> once;
        try {
          once = std::make_shared<Once>(std::move(handler));  // moves only once allocated
        } catch (...) {
          return handler(Status(startFailed()));
        }
        try {
          services_.mainThread.async([this, activates, once]() {
            try {
              launchContainingApp(activates, [once](Status status) { Once::resume(once, std::move(status)); });
            } catch (...) {
              Once::resume(once, Status(startFailed()));
            }
          });
        } catch (...) {
          Once::resume(once, Status(startFailed()));
        }
      },
      asio::use_awaitable);
}

void SafariWebExtensionHandler::launchContainingApp(bool activates, std::function<void(Status)> completion) {
  auto application = containingApplication(extensionBundle_, services_.bundles);
  if (!application) return completion(unavailable());

  platform::OpenConfiguration configuration;
  configuration.activates = activates;
  services_.workspace.openApplication(*application, configuration, std::move(completion));
}

}  // namespace plovane::safari
