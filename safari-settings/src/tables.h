#pragma once
// The two tables through which the module reaches the outside world: the Node-API functions
// of the process that loads it, and the system services it stands on. The module's entry
// file fills them with the real ones; the C++ tests fill them with fakes.

#include <node_api.h>

#include <filesystem>
#include <optional>
#include <string>

#include "plovane/platform/launch_services.h"
#include "plovane/platform/main_queue.h"
#include "plovane/platform/safari_services.h"

namespace plovane::safari_settings {

struct NodeApi {
  decltype(&napi_define_properties) define_properties;
  decltype(&napi_get_boolean) get_boolean;
  decltype(&napi_create_object) create_object;
  decltype(&napi_set_named_property) set_named_property;
  decltype(&napi_create_promise) create_promise;
  decltype(&napi_resolve_deferred) resolve_deferred;
  decltype(&napi_create_string_utf8) create_string_utf8;
  decltype(&napi_create_threadsafe_function) create_threadsafe_function;
  decltype(&napi_call_threadsafe_function) call_threadsafe_function;
  decltype(&napi_release_threadsafe_function) release_threadsafe_function;
};

// The running program's main bundle: where it is and, when its Info.plist has one, its identifier.
struct MainBundle {
  std::filesystem::path bundleURL;
  std::optional<std::string> bundleIdentifier;
};

struct SystemServices {
  std::optional<MainBundle> (*mainBundle)();
  platform::OSStatus (*registerURL)(const std::filesystem::path& bundle, bool inUpdate);
  void (*dispatchAsyncMain)(platform::DispatchBlock block);
  void (*showPreferencesForExtension)(const std::string& identifier,
                                      platform::ShowPreferencesHandler handler);
  void (*getStateOfSafariExtension)(const std::string& identifier,
                                    platform::ExtensionStateHandler handler);
};

// Defined once per program: by the module's entry file, or by a test.
const NodeApi& nodeApi();
const SystemServices& systemServices();

}  // namespace plovane::safari_settings
