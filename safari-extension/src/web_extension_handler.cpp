#include "web_extension_handler.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

#include "plovane/common/identifiers.h"

namespace plovane::safari {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::ExtensionContext;
using platform::ExtensionItem;

ReplyRecord invalidRequestReply() { return {400, R"({"ok":false,"error":"Invalid native request."})"}; }
ReplyRecord unavailableReply() { return {503, R"({"ok":false,"error":"Plovane is unavailable."})"}; }

namespace {

// The message inside the context's first item, checked against the route policy.
std::optional<SafariBridgeRequest> intake(const ExtensionContext& context) {
  const auto& items = context.inputItems();
  if (items.empty()) return std::nullopt;
  auto item = platform::asExtensionItem(items.front());
  if (!item || !item->userInfo) return std::nullopt;
  const json::value* message = item->userInfo->if_contains(SFExtensionMessageKey);
  if (!message || !message->is_object()) return std::nullopt;
  auto request = SafariBridgeRequest::fromMessage(message->get_object());
  if (!request) return std::nullopt;  // a writer failure counts as a refusal too
  return std::move(request).value();
}

// Short enough to need no memory of its own: it stands for a start that threw.
Error startFailed() noexcept { return Error{"start failed", {}}; }

Error unavailable() { return bridgeFailure(SafariBridgeError::unavailable); }

}  // namespace

// One admitted message. Touched only on the task's strand.
struct SafariWebExtensionHandler::Task {
  Task(SafariBridgeRequest r, std::shared_ptr<ExtensionContext> c, asio::strand<asio::any_io_executor> s,
       PauseTimers& pauses)
      : request(std::move(r)), context(std::move(c)), strand(s), pause(pauses.makeTimer(s)) {}

  // Completes the request with `record`, or with the 503 reply when there is none or it
  // cannot be delivered (a completion that threw did not happen); once, later calls do nothing.
  void finish(const ReplyRecord* record) noexcept {
    if (replied) return;
    try {
      if (record) {
        reply(*context, *record);
        replied = true;
        return;
      }
    } catch (...) {
    }
    try {
      reply(*context, unavailableReply());
      replied = true;
    } catch (...) {
      // Nothing is left to answer with.
    }
  }

  SafariBridgeRequest request;
  std::shared_ptr<ExtensionContext> context;
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<PauseTimer> pause;
  bool cancelled = false;
  bool replied = false;
};

SafariWebExtensionHandler::SafariWebExtensionHandler(HandlerServices services,
                                                     std::filesystem::path extensionBundle)
    : services_(std::move(services)), extensionBundle_(std::move(extensionBundle)) {}

void SafariWebExtensionHandler::reply(ExtensionContext& context, const ReplyRecord& record) {
  ExtensionItem item;
  item.userInfo.emplace();
  (*item.userInfo)[SFExtensionMessageKey] = json::object{{"status", record.status}, {"body", record.body}};
  std::vector<ExtensionItem> items;
  items.push_back(std::move(item));
  context.completeRequestReturningItems(std::move(items));
}

void SafariWebExtensionHandler::beginRequest(std::shared_ptr<ExtensionContext> context) noexcept {
  // Nothing thrown here may reach the runtime's input thread: a message that cannot be taken
  // on (memory, a context that fails) gets the 503 reply instead.
  try {
    auto request = intake(*context);
    if (!request) return reply(*context, invalidRequestReply());

    auto strand = asio::make_strand(services_.executors.pool);
    auto task = std::make_shared<Task>(std::move(*request), context, strand, services_.pauses);
    // Weak: the runtime keeps the handler until the request is completed, the task the context.
    context->setCancellationHandler([weak = std::weak_ptr<Task>(task)]() noexcept {
      auto alive = weak.lock();
      if (!alive) return;
      try {
        asio::post(alive->strand, [alive]() noexcept {
          alive->cancelled = true;
          try {
            alive->pause->cancel();
          } catch (...) {
            // The flag alone stops the task before its next attempt.
          }
        });
      } catch (...) {
        // Not cancelled: the task runs its attempts to the end and replies then.
      }
    });
    asio::co_spawn(strand, run(task), [task](std::exception_ptr failure) noexcept {
      // Nothing may leave a request open: whatever escaped, the message gets the 503 reply.
      if (failure) task->finish(nullptr);
    });
  } catch (...) {
    try {
      reply(*context, unavailableReply());
    } catch (...) {
      // Nothing is left to answer with.
    }
  }
}

asio::awaitable<void> SafariWebExtensionHandler::run(std::shared_ptr<Task> task) {
  // A bridge that cannot be made throws into the spawn's completion, which replies 503.
  std::unique_ptr<Bridge> bridge = services_.bridges.makeBridge();
  std::optional<ReplyRecord> record;
  try {
    record = co_await answer(*task, *bridge);
  } catch (...) {
    record.reset();  // whatever was thrown, the message gets the 503 reply
  }
  task->finish(record ? &*record : nullptr);
  try {
    bridge->finishTasksAndInvalidate();
  } catch (...) {
    // The message is answered; a session that will not close takes nothing from it.
  }
}

asio::awaitable<ReplyRecord> SafariWebExtensionHandler::answer(Task& task, Bridge& bridge) {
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

  Status launched = co_await asio::co_spawn(services_.executors.mainThread,
                                            launchContainingApp(activates), asio::use_awaitable);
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

asio::awaitable<Status> SafariWebExtensionHandler::launchContainingApp(bool activates) {
  std::filesystem::path candidate = extensionBundle_.lexically_normal();
  if (!candidate.has_filename()) candidate = candidate.parent_path();  // a trailing separator
  for (int level = 0; level < 3; ++level) candidate = candidate.parent_path();
  if (candidate.extension() != ".app") co_return unavailable();
  auto identifier = services_.bundles.bundleIdentifier(candidate);
  if (!identifier || *identifier != kDesktopBundleIdentifier) co_return unavailable();

  platform::OpenConfiguration configuration;
  configuration.activates = activates;
  platform::Workspace& workspace = services_.workspace;
  Status started = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      [&workspace, &candidate, &configuration](auto handler) noexcept {
        // Nothing may be thrown from here: it would not reach this coroutine, which would then
        // wait for ever. A start that throws (a thread or a process that cannot start, no
        // memory) is a start that failed.
        using Handler = decltype(handler);
        // The workspace takes a copyable callback; the awaiting handler is move-only and is
        // resumed once, whether the workspace answers or throws after answering.
        struct Once {
          explicit Once(Handler h) : handler(std::move(h)) {}
          void operator()(Status status) {
            if (!called.exchange(true)) handler(std::move(status));
          }
          Handler handler;
          std::atomic<bool> called{false};
        };
        std::shared_ptr<Once> once;
        try {
          once = std::make_shared<Once>(std::move(handler));  // moves only once allocated
        } catch (...) {
          return handler(Status(startFailed()));
        }
        try {
          workspace.openApplication(candidate, configuration,
                                    [once](Status status) { (*once)(std::move(status)); });
        } catch (...) {
          (*once)(Status(startFailed()));
        }
      },
      asio::use_awaitable);
  co_return started;
}

}  // namespace plovane::safari
