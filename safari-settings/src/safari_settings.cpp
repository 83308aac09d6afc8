#include "safari_settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "plovane/common/identifiers.h"

namespace plovane::safari_settings {

namespace {

// Set once per process by the entry point; see UseServices.
std::atomic<const Services*> currentServices{nullptr};

const Services& services() { return *currentServices.load(std::memory_order_acquire); }
const NodeApiFunctions& node() { return services().node; }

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
  CompletionForwarder(const NodeApiFunctions& node, PendingRequest* request,
                      napi_threadsafe_function function, std::shared_ptr<FunctionLifetime> lifetime)
      : node_(node), request_(request), function_(function), lifetime_(std::move(lifetime)) {}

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
    napi_status queued = node_.callThreadsafeFunction(function_, request_, napi_tsfn_nonblocking);
    node_.releaseThreadsafeFunction(function_, napi_tsfn_release);
    // Refused (the environment is closing): Complete will never see the record.
    if (queued != napi_ok) delete request_;
  }

  const NodeApiFunctions& node_;
  PendingRequest* request_;
  napi_threadsafe_function function_;
  std::shared_ptr<FunctionLifetime> lifetime_;
  std::atomic<bool> invoked_{false};
};

// What the let-go function of one call holds: the call's function and whether it still exists.
// Freed when the let-go function is collected (or its environment ends).
struct LetGoTarget {
  napi_threadsafe_function function;
  std::shared_ptr<FunctionLifetime> lifetime;
};

void LetGoCollected(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  delete static_cast<LetGoTarget*>(data);
}

// Puts the let-go function on `promise`. Throws only when there is no memory for its target,
// before anything is made; a function Node cannot make or track is simply not offered.
void offerLetGo(napi_env env, napi_value promise, napi_threadsafe_function function,
                std::shared_ptr<FunctionLifetime> lifetime) {
  auto target = std::make_unique<LetGoTarget>(LetGoTarget{function, std::move(lifetime)});
  const NodeApiFunctions& napi = node();
  napi_value letGo = nullptr;
  if (napi.createFunction(env, kLetGoProperty, NAPI_AUTO_LENGTH, LetGo, target.get(), &letGo) != napi_ok)
    return;
  // Untracked, the target could not be freed: the function is then left unreachable instead.
  if (napi.addFinalizer(env, letGo, target.get(), LetGoCollected, nullptr, nullptr) != napi_ok) return;
  target.release();
  const napi_property_descriptor property{kLetGoProperty, nullptr, nullptr, nullptr, nullptr,
                                          letGo, napi_default, nullptr};
  napi.defineProperties(env, promise, 1, &property);
}

napi_value booleanValue(napi_env env, bool value) {
  napi_value result = nullptr;
  node().getBoolean(env, value, &result);
  return result;
}

}  // namespace

void UseServices(const Services& services) noexcept {
  currentServices.store(&services, std::memory_order_release);
}

napi_value RegisterModule(napi_env env, napi_value exports) noexcept {
  const napi_property_descriptor properties[] = {
      {"register", nullptr, Register, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"openSettings", nullptr, OpenSettings, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"status", nullptr, Status, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  node().defineProperties(env, exports, std::size(properties), properties);
  return exports;
}

napi_value Register(napi_env env, napi_callback_info /*info*/) noexcept {
  bool registered = false;
  try {
    const Services& system = services();
    const std::optional<platform::MainBundle> bundle = system.mainBundle.mainBundle();
    if (bundle && bundle->bundleIdentifier == kDesktopBundleIdentifier) {
      registered = system.launchServices.registerURL(bundle->bundleURL, false) ==
                   platform::LaunchServicesStatus::noError;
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
  if (node().createPromise(env, &deferred, &promise) != napi_ok) return nullptr;
  node().resolveDeferred(env, deferred, booleanValue(env, false));
  return promise;
}

// The block that the main queue runs: asks Safari, whose answer goes to the forwarder.
void askSafari(platform::Safari& safari, const std::shared_ptr<CompletionForwarder>& forwarder,
               bool show) {
  const std::string identifier(kSafariExtensionBundleIdentifier);
  if (show) {
    safari.showPreferencesForExtension(
        identifier,
        [forwarder](std::optional<Error> error) { (*forwarder)(!error, false); });
  } else {
    safari.getStateOfSafariExtension(
        identifier,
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
  const Services& system = services();
  const NodeApiFunctions& napi = system.node;
  std::unique_ptr<PendingRequest> request;
  try {
    request = std::make_unique<PendingRequest>();
  } catch (...) {
    return promiseOfFalse(env);
  }

  napi_value promise = nullptr;
  if (napi.createPromise(env, &request->deferred, &promise) != napi_ok) {
    // No deferred to resolve (an exception is pending): nothing can be settled later.
    return nullptr;
  }

  napi_value resourceName = nullptr;
  napi.createStringUtf8(env, kResourceName, NAPI_AUTO_LENGTH, &resourceName);
  napi_threadsafe_function function = nullptr;
  std::shared_ptr<CompletionForwarder> forwarder;
  try {
    auto lifetime = std::make_shared<FunctionLifetime>();
    auto finalizeData = std::make_unique<std::shared_ptr<FunctionLifetime>>(lifetime);
    if (napi.createThreadsafeFunction(env, nullptr, nullptr, resourceName, 1, 1,
                                      finalizeData.get(), FunctionFinalized, nullptr, Complete,
                                      &function) != napi_ok) {
      // A function that was never made is never finalized: its data goes with this scope.
      napi.resolveDeferred(env, request->deferred, booleanValue(env, false));
      return promise;
    }
    finalizeData.release();  // the function's finalizer frees it
    offerLetGo(env, promise, function, lifetime);

    forwarder = std::make_shared<CompletionForwarder>(napi, request.get(), function,
                                                      std::move(lifetime));
    platform::DispatchBlock block = [&safari = system.safari, forwarder, show] {
      try {
        askSafari(safari, forwarder, show);
      } catch (...) {
        forwarder->notAsked();  // Safari's thread could not start, or memory ran out
      }
    };
    system.mainQueue.async(std::move(block));
  } catch (...) {
    if (!forwarder || forwarder->abandon()) {
      // Only this call ever held the function: releasing it lets Node destroy it.
      if (function) napi.releaseThreadsafeFunction(function, napi_tsfn_release);
      napi.resolveDeferred(env, request->deferred, booleanValue(env, false));
      return promise;
    }
    // An answer already went through the forwarder, which now owns the record.
  }
  request.release();  // freed by Complete, or by the forwarder
  return promise;
}

// On the JavaScript thread, where the function is finalized: a function not yet finalized
// still exists, whether or not Safari has answered.
napi_value LetGo(napi_env env, napi_callback_info info) noexcept {
  const NodeApiFunctions& napi = node();
  void* data = nullptr;
  if (napi.getCallbackData(env, info, &data) != napi_ok || !data) return nullptr;
  auto* target = static_cast<LetGoTarget*>(data);
  std::lock_guard lock(target->lifetime->mutex);
  if (!target->lifetime->finalized) napi.unrefThreadsafeFunction(env, target->function);
  return nullptr;
}

// Only Node-API calls, which report failures as statuses, and a delete: nothing here throws.
void Complete(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) noexcept {
  auto* request = static_cast<PendingRequest*>(data);
  if (env && request && request->notAsked) {
    node().resolveDeferred(env, request->deferred, booleanValue(env, false));
  } else if (env && request) {
    const NodeApiFunctions& napi = node();
    napi_value result = nullptr;
    napi.createObject(env, &result);
    napi.setNamedProperty(env, result, "ok", booleanValue(env, request->ok));
    napi.setNamedProperty(env, result, "enabled", booleanValue(env, request->enabled));
    napi.resolveDeferred(env, request->deferred, result);
  }
  delete request;
}

}  // namespace plovane::safari_settings
