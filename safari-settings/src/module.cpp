// The module's entry points, and the real tables: the Node-API functions are resolved in the
// process that loads the module, the services are the platform's.

#include <node_api.h>

#include "plovane/platform/bundle.h"
#include "safari_settings.h"
#include "tables.h"

namespace plovane::safari_settings {

namespace {

// The bundle that encloses the running executable, as NSBundle's main bundle would be.
std::optional<MainBundle> currentMainBundle() {
  const auto executable = platform::currentExecutablePath();
  if (!executable) return std::nullopt;
  const auto root = platform::bundleEnclosingExecutable(*executable);
  if (!root) return std::nullopt;
  const auto bundle = platform::Bundle::open(*root);
  if (!bundle) return std::nullopt;
  return MainBundle{bundle->bundlePath(), bundle->bundleIdentifier()};
}

}  // namespace

const NodeApi& nodeApi() {
  static const NodeApi table{
      napi_define_properties,
      napi_get_boolean,
      napi_create_object,
      napi_set_named_property,
      napi_create_promise,
      napi_resolve_deferred,
      napi_create_string_utf8,
      napi_create_threadsafe_function,
      napi_call_threadsafe_function,
      napi_release_threadsafe_function,
  };
  return table;
}

const SystemServices& systemServices() {
  static const SystemServices table{
      currentMainBundle,
      platform::registerURL,
      platform::dispatchAsyncMain,
      platform::showPreferencesForExtension,
      platform::getStateOfSafariExtension,
  };
  return table;
}

}  // namespace plovane::safari_settings

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return plovane::safari_settings::kNodeApiVersion;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return plovane::safari_settings::RegisterModule(env, exports);
}

}  // extern "C"
