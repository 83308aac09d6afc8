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
#include <string>
#include <string_view>

#include "bridge.h"
#include "bridge_request.h"
#include "pause_timer.h"
#include "plovane/common/result.h"
#include "plovane/platform/bundle_reader.h"
#include "plovane/platform/extension_runtime.h"
#include "plovane/platform/main_queue.h"
#include "plovane/platform/workspace.h"
#include "plovane/safari/containing_app.h"

namespace plovane::safari {

ReplyRecord invalidRequestReply();  // 400 {"ok":false,"error":"Invalid native request."}
ReplyRecord unavailableReply();     // 503 {"ok":false,"error":"Plovane is unavailable."}

// A message nests at most this deep; the JSON reader recurses once per level.
inline constexpr int kMaxMessageDepth = 1000;

// After a failed first attempt and a start of the desktop application: this many more
// attempts, each after this pause.
inline constexpr int kAttemptsAfterLaunch = 16;
inline constexpr std::chrono::milliseconds kPauseBeforeAttempt{500};

// What the handler works with: the system's in main(), recording fakes in tests.
struct HandlerServices {
  // The worker that runs the next message's task, all of it (the pool's threads in turn).
  std::function<boost::asio::any_io_executor()> nextWorker;
  platform::MainQueue& mainThread;    // the start of the desktop application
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

  // Completes the context's request with `record` as its reply.
  static void reply(platform::ExtensionContext& context, const ReplyRecord& record);

  // Opens the application bundle three levels above the extension's bundle, in front when
  // `activates`, and calls `completion` once: with `unavailable` at once when that is not a
  // ".app" bundle with the desktop application's identifier, else with the workspace's answer,
  // on whatever thread the workspace calls back on. Call it on the main thread.
  void launchContainingApp(bool activates, std::function<void(Status)> completion);

 private:
  struct Task;
  boost::asio::awaitable<void> run(std::shared_ptr<Task> task);
  boost::asio::awaitable<ReplyRecord> answer(Task& task);
  // launchContainingApp on the main thread; the task goes on on the pool afterwards.
  boost::asio::awaitable<Status> launchFromMainThread(bool activates);

  HandlerServices services_;
  std::filesystem::path extensionBundle_;
};

}  // namespace plovane::safari
