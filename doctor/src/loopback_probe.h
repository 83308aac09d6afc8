#pragma once
// Whether a port that should serve loopback only is reachable on the machine's other addresses.

#include <cstdint>
#include <string>
#include <vector>

namespace plovane::doctor {

struct ExposureReport {
  std::vector<std::string> tried;      // every non-loopback address of the machine's interfaces
  std::vector<std::string> reachable;  // those that accepted a connection to the port
};

// Tries the port on every non-loopback IPv4 and IPv6 address of the machine's interfaces.
ExposureReport probeNonLoopback(std::uint16_t port);

}  // namespace plovane::doctor
