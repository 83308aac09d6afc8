#pragma once
// Which extension started the host: the browser passes its origin on the command line.

#include <span>
#include <string>
#include <string_view>

namespace plovane::host {

// The 32 letters (a to p) of the first argument that is exactly "chrome-extension://" + 32
// letters + an optional "/"; empty when no argument is. `arguments` excludes the program name.
std::string callerExtensionID(std::span<const std::string_view> arguments);

}  // namespace plovane::host
