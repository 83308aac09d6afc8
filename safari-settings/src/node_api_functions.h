#pragma once
// The Node-API functions the module calls. The module links no Node library: its entry file
// forwards these to the functions of the process that loads it; the C++ tests record them.

#include <node_api.h>

#include <cstddef>

namespace plovane::safari_settings {

// Each call is the Node-API function of the same name. Node-API functions are C: they report
// failures as statuses and never throw.
class NodeApiFunctions {
 public:
  virtual napi_status defineProperties(
      napi_env env, napi_value object, std::size_t count,
      const napi_property_descriptor* properties) const noexcept = 0;
  virtual napi_status getBoolean(napi_env env, bool value, napi_value* result) const noexcept = 0;
  virtual napi_status createObject(napi_env env, napi_value* result) const noexcept = 0;
  virtual napi_status setNamedProperty(napi_env env, napi_value object, const char* name,
                                       napi_value value) const noexcept = 0;
  virtual napi_status createPromise(napi_env env, napi_deferred* deferred,
                                    napi_value* promise) const noexcept = 0;
  virtual napi_status resolveDeferred(napi_env env, napi_deferred deferred,
                                      napi_value resolution) const noexcept = 0;
  virtual napi_status createStringUtf8(napi_env env, const char* text, std::size_t length,
                                       napi_value* result) const noexcept = 0;
  virtual napi_status createThreadsafeFunction(
      napi_env env, napi_value func, napi_value asyncResource, napi_value asyncResourceName,
      std::size_t maxQueueSize, std::size_t initialThreadCount, void* threadFinalizeData,
      napi_finalize threadFinalizeCallback, void* context, napi_threadsafe_function_call_js callJs,
      napi_threadsafe_function* result) const noexcept = 0;
  virtual napi_status callThreadsafeFunction(
      napi_threadsafe_function function, void* data,
      napi_threadsafe_function_call_mode mode) const noexcept = 0;
  virtual napi_status releaseThreadsafeFunction(
      napi_threadsafe_function function,
      napi_threadsafe_function_release_mode mode) const noexcept = 0;
  virtual napi_status createFunction(napi_env env, const char* name, std::size_t length,
                                     napi_callback callback, void* data,
                                     napi_value* result) const noexcept = 0;
  // napi_get_cb_info for the callback's data alone.
  virtual napi_status getCallbackData(napi_env env, napi_callback_info info,
                                      void** data) const noexcept = 0;
  virtual napi_status addFinalizer(napi_env env, napi_value object, void* data,
                                   napi_finalize finalize, void* hint,
                                   napi_ref* result) const noexcept = 0;
  virtual napi_status unrefThreadsafeFunction(napi_env env,
                                              napi_threadsafe_function function) const noexcept = 0;

 protected:
  // Not destroyed through this interface: the process's one is never destroyed (threads may
  // still use it while the process exits), and fakes are destroyed as themselves.
  ~NodeApiFunctions() = default;
};

}  // namespace plovane::safari_settings
