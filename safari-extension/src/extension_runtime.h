#pragma once
// The app-extension runtime of this platform (in place of the system's extension main
// function, extension context and extension items). The PlovaneSafari executable reads one
// request per line on standard input and writes one completion per line on standard output,
// in completion order; README.md describes the lines.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace plovane::safari {

// The user-info key under which a message travels in both directions.
inline constexpr std::string_view SFExtensionMessageKey = "message";

// Longest request line accepted; a longer line is skipped whole, so input cannot exhaust memory.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// An extension item: what the browser hands over, or what the extension hands back.
struct ExtensionItem {
  std::optional<boost::json::object> userInfo;
};

// An input item is an extension item when it is a JSON object with a member "userInfo"; that
// member is its user-info dictionary when it is an object.
std::optional<ExtensionItem> asExtensionItem(const boost::json::value& item);

// One request of the browser, handed to the request handler.
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  virtual const std::vector<boost::json::value>& inputItems() const = 0;
  // Completes the request with `items`. Only the first completion counts.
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

// Runs the runtime on `inputFd` and `outputFd` until the end of input and every request has
// been completed; returns the process's exit status (0, or kRuntimeFailedToStart). Nothing is
// thrown out of it: a handler that throws from beginRequest gives that request up (it is not
// waited for at the end of input), and a request line that cannot be held or handled is
// skipped like an unreadable one.
int extensionMain(const HandlerFactory& makeHandler, int inputFd = 0, int outputFd = 1);

}  // namespace plovane::safari
