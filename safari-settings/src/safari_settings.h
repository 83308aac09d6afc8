#pragma once
// The Safari settings module's native side: `register` registers the desktop application's
// bundle with Launch Services; `openSettings` and `status` ask Safari about the desktop
// application's Safari extension and settle their promise from Safari's answer.

#include <node_api.h>

#include <cstdint>

#include "node_api_functions.h"
#include "plovane/platform/launch_services.h"
#include "plovane/platform/main_bundle.h"
#include "plovane/platform/main_queue.h"
#include "plovane/platform/safari_services.h"

namespace plovane::safari_settings {

inline constexpr std::int32_t kNodeApiVersion = 8;
inline constexpr const char* kResourceName = "PlovaneSafariSettings";

// What the module works with: Node, and the system services it stands on.
struct Services {
  const NodeApiFunctions& node;
  platform::MainBundleLookup& mainBundle;
  platform::LaunchServices& launchServices;
  platform::MainQueue& mainQueue;
  platform::Safari& safari;
};

// Node hands the module's methods no pointer of the module's own (they are defined without
// data), so the services are held for the process: the entry point sets them before it defines
// anything (the module's entry file the real ones, a test its fakes). They must outlive every
// call and every answer that Safari may still give.
void UseServices(const Services& services) noexcept;

// One openSettings / status call. Made by Request; freed by Complete on the JavaScript thread
// (after resolving, or without resolving while the environment is torn down), by Request when
// the call cannot be set up, or by the completion forwarder when the thread-safe function can
// no longer take it.
struct PendingRequest {
  napi_deferred deferred = nullptr;
  bool ok = false;        // Safari reported no error
  bool enabled = false;   // the extension is enabled (status only)
  bool notAsked = false;  // Safari could not be asked: the promise resolves with false
};

// Everything Node calls into never lets an exception out: a C++ exception that reached Node
// would end the desktop application. Failures become the documented results instead.

// Defines "register", "openSettings" and "status" on `exports` (read-only, not enumerable,
// not configurable) and returns `exports`.
napi_value RegisterModule(napi_env env, napi_value exports) noexcept;

// The native callbacks; all ignore their arguments. Register gives false when the look-up or
// the registration throws.
napi_value Register(napi_env env, napi_callback_info info) noexcept;
napi_value OpenSettings(napi_env env, napi_callback_info info) noexcept;
napi_value Status(napi_env env, napi_callback_info info) noexcept;

// Starts one Safari call (show: show the settings, else ask for the state) and returns its
// promise, which never rejects. When the call cannot be set up or Safari cannot be asked (no
// thread-safe function, no memory, no main queue or Safari thread) it resolves with false.
// A call waiting for Safari keeps the event loop alive; the promise carries a function under
// kLetGoProperty (not enumerable, read-only) that stops that, for a caller that has stopped
// waiting: Safari's late answer is then still taken and dropped, or never seen if the
// environment ends first.
napi_value Request(napi_env env, bool show) noexcept;
inline constexpr const char* kLetGoProperty = "plovaneSafariLetGo";

// The function under kLetGoProperty: lets the call's thread-safe function no longer hold the
// event loop, while it still exists. Returns undefined.
napi_value LetGo(napi_env env, napi_callback_info info) noexcept;

// The thread-safe function's call-into-JavaScript routine: resolves the record's promise with
// {ok, enabled} (with false when Safari could not be asked) and frees the record; with no
// environment it only frees the record.
void Complete(napi_env env, napi_value js_callback, void* context, void* data) noexcept;

}  // namespace plovane::safari_settings
