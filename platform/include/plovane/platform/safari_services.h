#pragma once
// Safari's services for the application that contains a Safari extension (macOS:
// SFSafariApplication.showPreferencesForExtension and
// SFSafariExtensionManager.getStateOfSafariExtension).

#include <functional>
#include <optional>
#include <string>

#include "plovane/common/result.h"

namespace plovane::platform {

struct SafariExtensionState {
  bool isEnabled = false;
};

using ShowPreferencesHandler = std::function<void(std::optional<Error> error)>;
using ExtensionStateHandler =
    std::function<void(std::optional<SafariExtensionState> state, std::optional<Error> error)>;

class Safari {
 public:
  // Asks Safari to show the settings of the extension `identifier`. The handler is called
  // once, on Safari's thread, with the error if there was one; or never, when Safari does not
  // answer. Throws, having asked nothing, std::system_error when Safari's thread cannot start
  // and std::bad_alloc.
  virtual void showPreferencesForExtension(const std::string& identifier,
                                           ShowPreferencesHandler handler) = 0;

  // Asks Safari whether the extension `identifier` is enabled. The handler is called once, on
  // Safari's thread, with the state, the error, both or neither; or never. Throws as above.
  virtual void getStateOfSafariExtension(const std::string& identifier,
                                         ExtensionStateHandler handler) = 0;

 protected:
  // Not destroyed through this interface: the process's one is never destroyed (threads may
  // still use it while the process exits), and fakes are destroyed as themselves.
  ~Safari() = default;
};

// The process's Safari. Here a stand-in that answers from a state file (its format:
// safari-settings/README.md). Only entry points call this.
Safari& systemSafari() noexcept;

}  // namespace plovane::platform
