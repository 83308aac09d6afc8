#pragma once
// The extension's request handler: takes each message out of its context, checks it, forwards
// it, starts the desktop application for capture and open requests, and completes the request
// exactly once with the desktop application's reply record, the 400 reply or the 503 reply.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "bridge.h"
#include "bridge_request.h"
#include "pause_timer.h"
#include "plovane/common/result.h"
#include "plovane/platform/bundle_reader.h"
#include "plovane/platform/extension_runtime.h"
#include "plovane/platform/workspace.h"

namespace plovane::safari {

ReplyRecord invalidRequestReply();  // 400 {"ok":false,"error":"Invalid native request."}
ReplyRecord unavailableReply();     // 503 {"ok":false,"error":"Plovane is unavailable."}

// The user-info key under which a message travels in both directions.
inline constexpr std::string_view SFExtensionMessageKey = "message";

// After a failed first attempt and a start of the desktop application: this many more
// attempts, each after this pause.
inline constexpr int kAttemptsAfterLaunch = 16;
inline constexpr std::chrono::milliseconds kPauseBeforeAttempt{500};

// What the handler works with: the system's in main(), recording fakes in tests.
struct HandlerServices {
  platform::ExtensionExecutors executors;  // pool: each message's task; mainThread: the start
  BridgeFactory& bridges;
  PauseTimers& pauses;
  platform::Workspace& workspace;
  platform::BundleReader& bundles;
};

class SafariWebExtensionHandler final : public platform::ExtensionRequestHandling {
 public:
  // `extensionBundle` is the location of the extension's own bundle
  // (.../Plovane.app/Contents/PlugIns/PlovaneSafari.appex).
  SafariWebExtensionHandler(HandlerServices services, std::filesystem::path extensionBundle);

  // Answers an invalid message at once with the 400 reply; otherwise starts the message's task
  // and returns without waiting. The handler must outlive the tasks it starts. Nothing thrown
  // while taking the message or in its task gets out: the message gets the 503 reply.
  void beginRequest(std::shared_ptr<platform::ExtensionContext> context) noexcept override;

  // Completes the context's request with one item carrying `record` under the message key.
  static void reply(platform::ExtensionContext& context, const ReplyRecord& record);

  // Opens the application bundle three levels above the extension's bundle, in front when
  // `activates`. Fails with `unavailable` when that is not a ".app" bundle with the desktop
  // application's identifier, or with the workspace's error. Run it on the main thread.
  boost::asio::awaitable<Status> launchContainingApp(bool activates);

 private:
  struct Task;
  boost::asio::awaitable<void> run(std::shared_ptr<Task> task);
  boost::asio::awaitable<ReplyRecord> answer(Task& task, Bridge& bridge);

  HandlerServices services_;
  std::filesystem::path extensionBundle_;
};

}  // namespace plovane::safari
