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

void FunctionFinalized(napi_env /*env*/, void* data, void* /*hint*/) {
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

 private:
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

napi_value RegisterModule(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"register", nullptr, Register, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"openSettings", nullptr, OpenSettings, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"status", nullptr, Status, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  nodeApi().define_properties(env, exports, std::size(properties), properties);
  return exports;
}

napi_value Register(napi_env env, napi_callback_info /*info*/) {
  const SystemServices& system = systemServices();
  bool registered = false;
  const std::optional<MainBundle> bundle = system.mainBundle();
  if (bundle && bundle->bundleIdentifier == kDesktopBundleIdentifier) {
    registered = system.registerURL(bundle->bundleURL, false) == platform::kLaunchServicesNoError;
  }
  return booleanValue(env, registered);
}

napi_value OpenSettings(napi_env env, napi_callback_info /*info*/) { return Request(env, true); }

napi_value Status(napi_env env, napi_callback_info /*info*/) { return Request(env, false); }

napi_value Request(napi_env env, bool show) {
  const NodeApi& napi = nodeApi();
  auto* request = new PendingRequest{};

  napi_value promise = nullptr;
  if (napi.create_promise(env, &request->deferred, &promise) != napi_ok) {
    // No deferred to resolve (an exception is pending): nothing can be settled later.
    delete request;
    return nullptr;
  }

  napi_value resourceName = nullptr;
  napi.create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resourceName);
  auto lifetime = std::make_shared<FunctionLifetime>();
  auto* finalizeData = new std::shared_ptr<FunctionLifetime>(lifetime);
  napi_threadsafe_function function = nullptr;
  if (napi.create_threadsafe_function(env, nullptr, nullptr, resourceName, 1, 1, finalizeData,
                                      FunctionFinalized, nullptr, Complete,
                                      &function) != napi_ok) {
    delete finalizeData;  // a function that was never made is never finalized
    napi.resolve_deferred(env, request->deferred, booleanValue(env, false));
    delete request;
    return promise;
  }

  auto forwarder = std::make_shared<CompletionForwarder>(request, function, std::move(lifetime));
  const SystemServices& system = systemServices();
  system.dispatchAsyncMain([forwarder, show, &system] {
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
  });
  return promise;
}

void Complete(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  auto* request = static_cast<PendingRequest*>(data);
  if (env && request) {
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
