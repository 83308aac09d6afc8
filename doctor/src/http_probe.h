#pragma once
// One HTTP attempt at the desktop application's bridge port, made by the Safari bridge's own
// code, with the secret header as many times as the check asks for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plovane/safari/desktop_exchange.h"

namespace plovane::doctor {

// GET `target` on 127.0.0.1:`port` as PlovaneSafari sends it, with one secret header line for
// each of `secrets` (none, one, or the same one twice).
safari::DesktopAnswer httpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& secrets);

// True when nothing listens on the port.
bool isRefused(const safari::DesktopAnswer& answer);

// A usable answer with a 2xx status.
bool admitted(const safari::DesktopAnswer& answer);

// What the Safari bridge makes of the attempt, for people (never the body itself).
std::string describe(const safari::DesktopAnswer& answer);

}  // namespace plovane::doctor
