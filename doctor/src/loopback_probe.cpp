/*
 * Finds out whether a port is open on this machine's addresses other than loopback.
 * probeNonLoopback walks the interface list, skips entries that are down, loopback or not IP, and
 * tries a connection to each remaining address with accepts. The attempts run one after another,
 * so their limits add up: five silent addresses cost about 1.5 s. The reachable addresses are a
 * subset of those tried.
 */
#include "loopback_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cerrno>
#include <cstring>

#include "plovane/common/deadline_read.h"
#include "plovane/common/unique_fd.h"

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

// Whether a connection to `address` is accepted within `limit`. Not a conversation with the
// application (that goes through the companions' own code): only whether the port is open there.
bool accepts(const sockaddr_storage& address, socklen_t length, std::chrono::milliseconds limit) {
  const UniqueFd fd(::socket(address.ss_family, SOCK_STREAM, 0));
  if (!fd.valid()) return false;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  // EINPROGRESS means the non-blocking attempt is still under way; any other error settles it now.
  if (errno != EINPROGRESS) return false;
  if (!awaitReadyBy(fd.get(), POLLOUT, std::chrono::steady_clock::now() + limit)) return false;
  // A socket also becomes writable when the attempt fails, so SO_ERROR has to be 0 before the port
  // counts as open.
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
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
    // An interface entry may carry no address. The family filter also has to run before
    // isLoopback, which assumes one of these two.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    if (!(entry->ifa_flags & IFF_UP) || isLoopback(address)) continue;
    sockaddr_storage target{};
    socklen_t length = 0;
    if (address->sa_family == AF_INET) {
      std::memcpy(&target, address, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else {
      std::memcpy(&target, address, sizeof(sockaddr_in6));  // keeps a link-local scope
      reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    }
    const std::string text = addressText(address);
    report.tried.push_back(text);
    if (accepts(target, length, kLocalConnectLimit)) report.reachable.push_back(text);
  }
  ::freeifaddrs(list);
  return report;
}

}  // namespace plovane::doctor
