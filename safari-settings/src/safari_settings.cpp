#include "safari_settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tables.h"

namespace plovane::safari_settings {

namespace {

// Whether the thread-safe function still exists. Node destroys a thread-safe function together
// with its environment (a worker that ends, an application that quits) even while another
// thread still holds it, and tells only its finalizer. The forwarder uses the function under
// this lock, so the function cannot go away in the middle of that use.
struct FunctionLifetime {
  std::mutex mutex;
  bool finalized = false;
};

void FunctionFinalized(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  auto* lifetime = static_cast<std::shared_ptr<FunctionLifetime>*>(data);
  {
    std::lock_guard lock((*lifetime)->mutex);
    (*lifetime)->finalized = true;
  }
  delete lifetime;
}

// Carries Safari's answer from whatever thread Safari calls back on into the thread-safe
// function. The main-queue block and Safari's completion handler each hold a reference;
// it goes with the last of them.
class CompletionForwarder {
 public:
  CompletionForwarder(PendingRequest* request, napi_threadsafe_function function,
                      std::shared_ptr<FunctionLifetime> lifetime)
      : request_(request), function_(function), lifetime_(std::move(lifetime)) {}

  void operator()(bool ok, bool enabled) {
    // The function takes exactly one call and is released after it: a second answer would
    // touch a function that may already be gone.
    if (invoked_.exchange(true)) return;
    request_->ok = ok;
    request_->enabled = enabled;
    forward();
  }

  // Safari could not be asked: the promise resolves with false, as for a call that could
  // not be set up.
  void notAsked() {
    if (invoked_.exchange(true)) return;
    request_->notAsked = true;
    forward();
  }

  // For Request, when handing the forwarder on failed: true when no answer has come through
  // it, and none ever will; the record and the function are then Request's to clean up.
  bool abandon() { return !invoked_.exchange(true); }

 private:
  void forward() {
    std::lock_guard lock(lifetime_->mutex);
    if (lifetime_->finalized) {  // the environment is gone, and nobody will run Complete
      delete request_;
      return;
    }
    const NodeApi& napi = nodeApi();
    napi_status queued = napi.call_threadsafe_function(function_, request_, napi_tsfn_nonblocking);
    napi.release_threadsafe_function(function_, napi_tsfn_release);
    // Refused (the environment is closing): Complete will never see the record.
    if (queued != napi_ok) delete request_;
  }

  PendingRequest* request_;
  napi_threadsafe_function function_;
  std::shared_ptr<FunctionLifetime> lifetime_;
  std::atomic<bool> invoked_{false};
};

napi_value booleanValue(napi_env env, bool value) {
  napi_value result = nullptr;
  nodeApi().get_boolean(env, value, &result);
  return result;
}

}  // namespace

napi_value RegisterModule(napi_env env, napi_value exports) noexcept {
  const napi_property_descriptor properties[] = {
      {"register", nullptr, Register, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"openSettings", nullptr, OpenSettings, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"status", nullptr, Status, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  nodeApi().define_properties(env, exports, std::size(properties), properties);
  return exports;
}

napi_value Register(napi_env env, napi_callback_info /*info*/) noexcept {
  bool registered = false;
  try {
    const SystemServices& system = systemServices();
    const std::optional<MainBundle> bundle = system.mainBundle();
    if (bundle && bundle->bundleIdentifier == kDesktopBundleIdentifier) {
      registered = system.registerURL(bundle->bundleURL, false) == platform::kLaunchServicesNoError;
    }
  } catch (...) {
    registered = false;  // a look-up or registration that could not finish registered nothing
  }
  return booleanValue(env, registered);
}

napi_value OpenSettings(napi_env env, napi_callback_info /*info*/) noexcept {
  return Request(env, true);
}

napi_value Status(napi_env env, napi_callback_info /*info*/) noexcept {
  return Request(env, false);
}

namespace {

// A promise already resolved with false, for a call that could not be set up.
napi_value promiseOfFalse(napi_env env) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (nodeApi().create_promise(env, &deferred, &promise) != napi_ok) return nullptr;
  nodeApi().resolve_deferred(env, deferred, booleanValue(env, false));
  return promise;
}

// The block that the main queue runs: asks Safari, whose answer goes to the forwarder.
void askSafari(const std::shared_ptr<CompletionForwarder>& forwarder, bool show) {
  const SystemServices& system = systemServices();
  if (show) {
    system.showPreferencesForExtension(
        kSafariExtensionIdentifier,
        [forwarder](std::optional<Error> error) { (*forwarder)(!error, false); });
  } else {
    system.getStateOfSafariExtension(
        kSafariExtensionIdentifier,
        [forwarder](std::optional<platform::SafariExtensionState> state,
                    std::optional<Error> error) {
          (*forwarder)(!error, state && state->isEnabled);
        });
  }
}

}  // namespace

// Nothing thrown here may reach Node: whatever fails before the Safari call is under way
// (memory, a main queue whose thread cannot start) resolves the promise with false and
// releases what was made for the call.
napi_value Request(napi_env env, bool show) noexcept {
  const NodeApi& napi = nodeApi();
  std::unique_ptr<PendingRequest> request;
  try {
    request = std::make_unique<PendingRequest>();
  } catch (...) {
    return promiseOfFalse(env);
  }

  napi_value promise = nullptr;
  if (napi.create_promise(env, &request->deferred, &promise) != napi_ok) {
    // No deferred to resolve (an exception is pending): nothing can be settled later.
    return nullptr;
  }

  napi_value resourceName = nullptr;
  napi.create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resourceName);
  napi_threadsafe_function function = nullptr;
  std::shared_ptr<CompletionForwarder> forwarder;
  try {
    auto lifetime = std::make_shared<FunctionLifetime>();
    auto finalizeData = std::make_unique<std::shared_ptr<FunctionLifetime>>(lifetime);
    if (napi.create_threadsafe_function(env, nullptr, nullptr, resourceName, 1, 1,
                                        finalizeData.get(), FunctionFinalized, nullptr, Complete,
                                        &function) != napi_ok) {
      // A function that was never made is never finalized: its data goes with this scope.
      napi.resolve_deferred(env, request->deferred, booleanValue(env, false));
      return promise;
    }
    finalizeData.release();  // the function's finalizer frees it

    forwarder = std::make_shared<CompletionForwarder>(request.get(), function, std::move(lifetime));
    platform::DispatchBlock block = [forwarder, show] {
      try {
        askSafari(forwarder, show);
      } catch (...) {
        forwarder->notAsked();  // Safari's thread could not start, or memory ran out
      }
    };
    systemServices().dispatchAsyncMain(std::move(block));
  } catch (...) {
    if (!forwarder || forwarder->abandon()) {
      // Only this call ever held the function: releasing it lets Node destroy it.
      if (function) napi.release_threadsafe_function(function, napi_tsfn_release);
      napi.resolve_deferred(env, request->deferred, booleanValue(env, false));
      return promise;
    }
    // An answer already went through the forwarder, which now owns the record.
  }
  request.release();  // freed by Complete, or by the forwarder
  return promise;
}

// Only Node-API calls, which report failures as statuses, and a delete: nothing here throws.
void Complete(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) noexcept {
  auto* request = static_cast<PendingRequest*>(data);
  if (env && request && request->notAsked) {
    nodeApi().resolve_deferred(env, request->deferred, booleanValue(env, false));
  } else if (env && request) {
    const NodeApi& napi = nodeApi();
    napi_value result = nullptr;
    napi.create_object(env, &result);
    napi.set_named_property(env, result, "ok", booleanValue(env, request->ok));
    napi.set_named_property(env, result, "enabled", booleanValue(env, request->enabled));
    napi.resolve_deferred(env, request->deferred, result);
  }
  delete request;
}

}  // namespace plovane::safari_settings
