#pragma once
// One HTTP request to the desktop application's bridge port, sent the way the Safari bridge
// sends it, with the secret header as many times as the check asks for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::doctor {

enum class HttpEnd {
  answered,         // a complete HTTP response
  refused,          // nothing listens on the port
  noConnection,     // the connection could not be made
  timedOut,         // no complete answer within the bridge's 5 s
  closedUnanswered, // closed before a complete HTTP response
  tooLong,          // more than the bridge would ever read
};

struct HttpOutcome {
  HttpEnd end = HttpEnd::noConnection;
  int status = 0;
  std::string body;
  std::string detail;
};

// GET `target` on 127.0.0.1:`port` with the bridge's headers and one secret header line for each
// of `secrets` (none, one, or the same one twice).
HttpOutcome httpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& secrets);

// What the Safari bridge makes of an answer: empty when it passes it on, else the reason it
// answers the extension with its unavailable reply instead.
std::string bridgeRejection(const HttpOutcome& outcome);

// A short description of `outcome` for people (never the body itself).
std::string describe(const HttpOutcome& outcome);

}  // namespace plovane::doctor
