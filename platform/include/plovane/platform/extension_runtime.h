#pragma once
// The app-extension runtime: it starts the extension, hands it each request of the browser in
// an extension context, and takes the request's completion back. The extension's side speaks
// bytes: the message comes in as JSON text, the reply goes out as JSON text.
// macOS: NSExtensionMain; NSExtensionContext and NSExtensionItem (the message is the value under
// SFExtensionMessageKey in the first input item's userInfo, the reply goes back under the same
// key); the main dispatch queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plovane/platform/main_queue.h"

namespace plovane::platform {

// One request of the browser, handed to the request handler.
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  // The message as JSON text: the value under the message key in the user-info dictionary of
  // the request's first input item. Nothing when there is no input item, the first one is not
  // an extension item or has no user-info dictionary, or that holds nothing under the key.
  virtual const std::optional<std::string>& message() const = 0;
  // Completes the request with one item whose user info holds `reply` (JSON text of one value)
  // under the message key. From any thread. Only the first completion counts; one that throws
  // has not happened.
  virtual void completeRequest(std::string reply) = 0;
  // `cancel` is called, on the main thread, when the runtime gives up on the request (at the
  // end of its input). The request must still be completed.
  virtual void setCancellationHandler(std::function<void()> cancel) = 0;
};

class ExtensionRequestHandling {
 public:
  virtual ~ExtensionRequestHandling() = default;
  // Called once per request on the runtime's input thread; must not wait, and should not
  // throw (the runtime then gives the request up).
  virtual void beginRequest(std::shared_ptr<ExtensionContext> context) = 0;
};

// Makes the extension's handler, given the extension's main thread as a queue (work that the
// platform wants on the main thread goes there). Destroying the handler ends whatever work of
// its own is still under way.
using HandlerFactory = std::function<std::unique_ptr<ExtensionRequestHandling>(MainQueue& mainThread)>;

// Exit status when the runtime cannot start (a thread that cannot start, a handler that
// cannot be made, no memory); nothing has been read or written then.
inline constexpr int kRuntimeFailedToStart = 1;

// The extension's entry: makes the handler, gives it every request until the runtime ends, and
// returns the process's exit status (0, or kRuntimeFailedToStart). Nothing is thrown out of it:
// a handler that throws from beginRequest gives that request up.
int extensionMain(const HandlerFactory& makeHandler);

}  // namespace plovane::platform
