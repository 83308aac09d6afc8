#include "loopback_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "net.h"

namespace plovane::doctor {

namespace {

// A local address answers at once; a short limit keeps a firewalled interface from stalling.
constexpr auto kLocalConnectLimit = std::chrono::milliseconds(300);

bool isLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

ExposureReport probeNonLoopback(std::uint16_t port) {
  ExposureReport report;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return report;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    if (!(entry->ifa_flags & IFF_UP) || isLoopback(address)) continue;
    SocketAddress target;
    if (address->sa_family == AF_INET) {
      std::memcpy(&target.storage, address, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&target.storage)->sin_port = htons(port);
      target.length = sizeof(sockaddr_in);
    } else {
      std::memcpy(&target.storage, address, sizeof(sockaddr_in6));  // keeps a link-local scope
      reinterpret_cast<sockaddr_in6*>(&target.storage)->sin6_port = htons(port);
      target.length = sizeof(sockaddr_in6);
    }
    const std::string text = addressText(address);
    report.tried.push_back(text);
    if (connectWithin(target, kLocalConnectLimit)) report.reachable.push_back(text);
  }
  ::freeifaddrs(list);
  return report;
}

}  // namespace plovane::doctor
