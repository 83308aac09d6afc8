// PlovaneSafari: the Safari web-extension handler. Hands control to the extension runtime,
// which gives every message to a SafariWebExtensionHandler.

#include <memory>

#include "extension_runtime.h"
#include "web_extension_handler.h"

int main() {
  using namespace plovane::safari;
  return extensionMain([](const ExtensionExecutors& executors) {
    HandlerEnvironment environment;
    environment.pool = executors.pool;
    environment.mainThread = executors.mainThread;
    environment.extensionBundle = ownBundleLocation();
    return std::make_unique<SafariWebExtensionHandler>(std::move(environment));
  });
}
