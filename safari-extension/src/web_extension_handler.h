#pragma once
// The extension's request handler: takes each message out of its context, checks it, forwards
// it, starts the desktop application for capture and open requests, and completes the request
// exactly once with the desktop application's reply record, the 400 reply or the 503 reply.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge_request.h"
#include "extension_runtime.h"
#include "plovane/platform/workspace.h"
#include "safari_bridge.h"

namespace plovane::safari {

ReplyRecord invalidRequestReply();  // 400 {"ok":false,"error":"Invalid native request."}
ReplyRecord unavailableReply();     // 503 {"ok":false,"error":"Plovane is unavailable."}

// The desktop application's bundle identifier, which the enclosing bundle must carry.
inline constexpr std::string_view kDesktopBundleIdentifier = "com.plovane.desktop";

// What the handler works with. Tests put fakes and short pauses here.
struct HandlerEnvironment {
  boost::asio::any_io_executor pool;        // each message's task runs here
  boost::asio::any_io_executor mainThread;  // launchContainingApp runs here
  std::function<std::unique_ptr<Bridge>()> makeBridge = [] { return std::make_unique<SafariBridge>(); };
  platform::Workspace* workspace = nullptr;  // the shared workspace when null
  // Location of the extension's own bundle (.../PlugIns/PlovaneSafari.appex).
  std::filesystem::path extensionBundle;
  int attemptsAfterLaunch = 16;
  std::chrono::nanoseconds pauseBeforeAttempt = std::chrono::milliseconds(500);
};

class SafariWebExtensionHandler final : public ExtensionRequestHandling {
 public:
  static constexpr std::string_view className = "SafariWebExtensionHandler";

  explicit SafariWebExtensionHandler(HandlerEnvironment environment);

  // Answers an invalid message at once with the 400 reply; otherwise starts the message's task
  // and returns without waiting. The handler must outlive the tasks it starts. Nothing thrown
  // while taking the message or in its task gets out: the message gets the 503 reply.
  void beginRequest(std::shared_ptr<ExtensionContext> context) noexcept override;

  // Completes the context's request with one item carrying `record` under the message key.
  static void reply(ExtensionContext& context, const ReplyRecord& record);

  // Opens the application bundle three levels above the extension's bundle, in front when
  // `activates`. Fails with `unavailable` when that is not a ".app" bundle with the desktop
  // application's identifier, or with the workspace's error. Run it on the main thread.
  boost::asio::awaitable<BridgeStatus> launchContainingApp(bool activates);

 private:
  struct Task;
  boost::asio::awaitable<void> run(std::shared_ptr<Task> task);
  boost::asio::awaitable<ReplyRecord> answer(Task& task, Bridge& bridge);

  HandlerEnvironment environment_;
};

// The location of the running extension's own bundle: the bundle enclosing its executable, or
// the executable's folder when it does not lie inside one.
std::filesystem::path ownBundleLocation();

}  // namespace plovane::safari
