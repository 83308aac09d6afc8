// The module's entry points, which wire the real services: the Node-API functions of the
// process that loads the module, and the platform's services.

#include <node_api.h>

#include "plovane/platform/launch_services.h"
#include "plovane/platform/main_bundle.h"
#include "plovane/platform/main_queue.h"
#include "plovane/platform/safari_services.h"
#include "safari_settings.h"

namespace plovane::safari_settings {

namespace {

// The Node-API functions as the loading process resolves them.
class ProcessNodeApi final : public NodeApiFunctions {
 public:
  // The forwarders keep the argument order of the Node-API functions and hand back the status
  // untouched, so checking it for napi_ok is left to the caller.
  napi_status defineProperties(napi_env env, napi_value object, std::size_t count,
                               const napi_property_descriptor* properties) const noexcept override {
    return napi_define_properties(env, object, count, properties);
  }
  napi_status getBoolean(napi_env env, bool value, napi_value* result) const noexcept override {
    return napi_get_boolean(env, value, result);
  }
  napi_status createObject(napi_env env, napi_value* result) const noexcept override {
    return napi_create_object(env, result);
  }
  napi_status setNamedProperty(napi_env env, napi_value object, const char* name,
                               napi_value value) const noexcept override {
    return napi_set_named_property(env, object, name, value);
  }
  napi_status createPromise(napi_env env, napi_deferred* deferred,
                            napi_value* promise) const noexcept override {
    return napi_create_promise(env, deferred, promise);
  }
  // A successful call uses up the deferred, so a promise can be settled once through it.
  napi_status resolveDeferred(napi_env env, napi_deferred deferred,
                              napi_value resolution) const noexcept override {
    return napi_resolve_deferred(env, deferred, resolution);
  }
  napi_status createStringUtf8(napi_env env, const char* text, std::size_t length,
                               napi_value* result) const noexcept override {
    return napi_create_string_utf8(env, text, length, result);
  }
  napi_status createThreadsafeFunction(napi_env env, napi_value func, napi_value asyncResource,
                                       napi_value asyncResourceName, std::size_t maxQueueSize,
                                       std::size_t initialThreadCount, void* threadFinalizeData,
                                       napi_finalize threadFinalizeCallback, void* context,
                                       napi_threadsafe_function_call_js callJs,
                                       napi_threadsafe_function* result) const noexcept override {
    return napi_create_threadsafe_function(env, func, asyncResource, asyncResourceName,
                                           maxQueueSize, initialThreadCount, threadFinalizeData,
                                           threadFinalizeCallback, context, callJs, result);
  }
  // This call and the release below take no env and may come from any thread, which is how an
  // answer on a foreign thread reaches JavaScript. After napi_closing the calling thread must not
  // use the function again.
  napi_status callThreadsafeFunction(
      napi_threadsafe_function function, void* data,
      napi_threadsafe_function_call_mode mode) const noexcept override {
    return napi_call_threadsafe_function(function, data, mode);
  }
  napi_status releaseThreadsafeFunction(
      napi_threadsafe_function function,
      napi_threadsafe_function_release_mode mode) const noexcept override {
    return napi_release_threadsafe_function(function, mode);
  }
  napi_status createFunction(napi_env env, const char* name, std::size_t length,
                             napi_callback callback, void* data,
                             napi_value* result) const noexcept override {
    return napi_create_function(env, name, length, callback, data, result);
  }
  napi_status getCallbackData(napi_env env, napi_callback_info info,
                              void** data) const noexcept override {
    // The null pointers leave out the argument count, the arguments and the this value; what comes
    // back is the data pointer that was given to createFunction.
    return napi_get_cb_info(env, info, nullptr, nullptr, nullptr, data);
  }
  // When result is not null, the caller receives a reference that it has to delete itself.
  napi_status addFinalizer(napi_env env, napi_value object, void* data, napi_finalize finalize,
                           void* hint, napi_ref* result) const noexcept override {
    return napi_add_finalizer(env, object, data, finalize, hint, result);
  }
  napi_status unrefThreadsafeFunction(napi_env env,
                                      napi_threadsafe_function function) const noexcept override {
    // The function stays usable but no longer keeps the event loop alive, so the process can exit
    // while an answer is outstanding.
    return napi_unref_threadsafe_function(env, function);
  }
};

// Safari may answer on its own thread while the process exits: everything here is trivially
// destructible, so nothing is torn down under it.
const Services& realServices() noexcept {
  // With constinit the object is set up before any code runs; a constructor that needed run-time
  // work would fail to compile.
  static constinit ProcessNodeApi node;
  // Built on the first call, and the language makes other threads that arrive meanwhile wait, so
  // environments on several threads share one object. An exception during this set-up would end
  // the process, since the function is noexcept.
  static const Services services{
      node,
      platform::systemMainBundleLookup(),
      platform::systemLaunchServices(),
      platform::systemMainQueue(),
      platform::systemSafari(),
  };
  return services;
}

}  // namespace

}  // namespace plovane::safari_settings

extern "C" {

// Node looks this symbol up by its exact name, so the C linkage and the export must stay.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return plovane::safari_settings::kNodeApiVersion;
}

// Called once for every environment that loads the module (the main thread, each worker).
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace plovane::safari_settings;
  // The services are put in place before registration, so code that runs from there on can find
  // them. Repeating this for another environment passes the same object, since realServices()
  // returns its one static instance.
  UseServices(realServices());
  return RegisterModule(env, exports);
}

}  // extern "C"
