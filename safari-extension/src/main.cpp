// PlovaneSafari: the Safari web-extension handler. Hands control to the extension runtime,
// which gives every message to a SafariWebExtensionHandler working with the system's services.

#include <filesystem>
#include <memory>

#include "plovane/platform/bundle.h"
#include "plovane/platform/bundle_reader.h"
#include "plovane/platform/executable_path.h"
#include "plovane/platform/extension_runtime.h"
#include "plovane/platform/workspace.h"
#include "safari_bridge.h"
#include "web_extension_handler.h"

namespace {

// The location of the running extension's own bundle: the bundle enclosing its executable, or
// the executable's folder when it does not lie inside one.
std::filesystem::path ownBundleLocation() {
  const std::filesystem::path executable = plovane::platform::resolvedExecutablePath();
  if (executable.empty()) return {};
  if (auto bundle = plovane::platform::bundleEnclosingExecutable(executable)) return *bundle;
  return executable.parent_path();
}

}  // namespace

int main() {
  using namespace plovane;
  return platform::extensionMain([](const platform::ExtensionExecutors& executors) {
    static safari::SafariBridgeFactory bridges;
    safari::HandlerServices services{executors, bridges, safari::steadyPauseTimers(),
                                     platform::sharedWorkspace(), platform::systemBundleReader()};
    return std::make_unique<safari::SafariWebExtensionHandler>(services, ownBundleLocation());
  });
}
