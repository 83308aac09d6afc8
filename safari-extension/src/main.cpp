// PlovaneSafari: the Safari web-extension handler. Hands control to the extension runtime,
// which gives every message to a SafariWebExtensionHandler working with the system's services.

#include <filesystem>
#include <memory>
#include <string>

#include "plovane/platform/bundle.h"
#include "plovane/platform/bundle_reader.h"
#include "plovane/platform/executable_path.h"
#include "plovane/platform/extension_runtime.h"
#include "plovane/platform/home_directory.h"
#include "plovane/platform/workspace.h"
#include "safari_bridge.h"
#include "web_extension_handler.h"
#include "worker_pool.h"

namespace {

using namespace plovane;

// The location of the running extension's own bundle: the bundle enclosing its executable, or
// the executable's folder when it does not lie inside one.
std::filesystem::path ownBundleLocation() {
  const std::filesystem::path executable = platform::resolvedExecutablePath();
  if (executable.empty()) return {};
  if (auto bundle = platform::bundleEnclosingExecutable(executable)) return *bundle;
  return executable.parent_path();
}

// The handler with the pool that its tasks run on and the bridges they use. The home folder is
// looked up once, before any message: it does not change while the process runs, and the user
// database's lookup is one more thing that can fail under a message.
class Extension final : public platform::ExtensionRequestHandling {
 public:
  explicit Extension(platform::MainQueue& mainThread)
      : pool_(std::make_unique<safari::WorkerPool>()),
        bridges_(platform::userHomeDirectory()),
        handler_(safari::HandlerServices{[pool = pool_.get()] { return pool->nextWorker(); }, mainThread, bridges_,
                                         safari::steadyPauseTimers(),
                                         platform::sharedWorkspace(), platform::systemBundleReader()},
                 ownBundleLocation()) {}
  // The pool's threads end before the handler they run for, and its leftover work with them.
  ~Extension() override { pool_.reset(); }

  void beginRequest(std::shared_ptr<platform::ExtensionContext> context) override {
    handler_.beginRequest(std::move(context));
  }

 private:
  std::unique_ptr<safari::WorkerPool> pool_;
  safari::SafariBridgeFactory bridges_;
  safari::SafariWebExtensionHandler handler_;
};

}  // namespace

int main() {
  return platform::extensionMain([](platform::MainQueue& mainThread) { return std::make_unique<Extension>(mainThread); });
}
