#pragma once
// Safari's services for the application that contains a Safari extension (in place of
// SFSafariApplication and SFSafariExtensionManager).
//
// The stand-in answers every request on a thread of its own, one request at a time in the
// order they were made, from the JSON state file named by the environment variable
// PLOVANE_SAFARI_STANDIN, read afresh for each request (format: safari-settings/README.md).
// Without a state file, or without an entry for the identifier, it answers with an error and
// no state.

#include <functional>
#include <optional>
#include <string>

#include "plovane/common/result.h"

namespace plovane::platform {

inline constexpr const char* kSafariStandInVariable = "PLOVANE_SAFARI_STANDIN";

struct SafariExtensionState {
  bool isEnabled = false;
};

using ShowPreferencesHandler = std::function<void(std::optional<Error> error)>;
using ExtensionStateHandler =
    std::function<void(std::optional<SafariExtensionState> state, std::optional<Error> error)>;

// Asks Safari to show the settings of the extension `identifier`. The handler is called
// once, on Safari's thread, with the error if there was one; or never, when Safari does not
// answer. Throws, having asked nothing, std::system_error when Safari's thread cannot start
// and std::bad_alloc.
void showPreferencesForExtension(const std::string& identifier, ShowPreferencesHandler handler);

// Asks Safari whether the extension `identifier` is enabled. The handler is called once, on
// Safari's thread, with the state, the error, both or neither; or never. Throws as above.
void getStateOfSafariExtension(const std::string& identifier, ExtensionStateHandler handler);

}  // namespace plovane::platform
