#pragma once
// The app-extension runtime: it starts the extension, hands it each request of the browser in
// an extension context, and takes the request's completion back.
// macOS: NSExtensionMain, NSExtensionContext and NSExtensionItem; the main dispatch queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace plovane::platform {

// An extension item: what the browser hands over, or what the extension hands back.
struct ExtensionItem {
  std::optional<boost::json::object> userInfo;
};

// The input item as an extension item, when it is one; its user-info dictionary is set when
// the item carries one.
std::optional<ExtensionItem> asExtensionItem(const boost::json::value& item);

// One request of the browser, handed to the request handler.
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  virtual const std::vector<boost::json::value>& inputItems() const = 0;
  // Completes the request with `items`. Only the first completion counts; one that throws
  // has not happened.
  virtual void completeRequestReturningItems(std::vector<ExtensionItem> items) = 0;
  // `cancel` is called, from the runtime's main thread, when the runtime gives up on the
  // request (at the end of its input). The request must still be completed.
  virtual void setCancellationHandler(std::function<void()> cancel) = 0;
};

class ExtensionRequestHandling {
 public:
  virtual ~ExtensionRequestHandling() = default;
  // Called once per request on the runtime's input thread; must not wait, and should not
  // throw (the runtime then gives the request up).
  virtual void beginRequest(std::shared_ptr<ExtensionContext> context) = 0;
};

// Where handlers run their work: the main thread, and a shared pool of worker threads.
struct ExtensionExecutors {
  boost::asio::any_io_executor mainThread;
  boost::asio::any_io_executor pool;
};

using HandlerFactory =
    std::function<std::unique_ptr<ExtensionRequestHandling>(const ExtensionExecutors&)>;

// Exit status when the runtime cannot start (a thread that cannot start, a handler that
// cannot be made, no memory); nothing has been read or written then.
inline constexpr int kRuntimeFailedToStart = 1;

// The extension's entry: makes the handler with the runtime's executors, gives it every
// request until the runtime ends, and returns the process's exit status (0, or
// kRuntimeFailedToStart). Nothing is thrown out of it: a handler that throws from
// beginRequest gives that request up.
int extensionMain(const HandlerFactory& makeHandler);

}  // namespace plovane::platform
