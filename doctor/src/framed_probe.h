#pragma once
// One framed exchange with the desktop application, judged by the host's own rules: the host's
// time limits, its frame length limit and its response decoder.

#include <cstdint>
#include <string>
#include <string_view>

#include "plovane/host/ipc_client.h"

namespace plovane::doctor {

enum class FramedEnd {
  answered,          // one response frame that the host accepts
  refused,           // nothing listens on the port
  noConnection,      // the connection was not made within the host's limit
  closedUnanswered,  // the application closed the connection without a response frame
  timedOut,          // no whole response within the host's 4 s
  badLength,         // a response length of 0 or above 1 MiB
  undecodable,       // a response that the host cannot decode
  failed,            // any other error on the connection
};

struct FramedOutcome {
  FramedEnd end = FramedEnd::failed;
  host::ipcResponse response;  // set when answered
  std::string detail;          // the error behind any other end
};

// Whether the request is sent the way the host sends it, or one byte at a time.
enum class Pace { whole, byteByByte };

// Sends `envelopeText` as one frame to 127.0.0.1:`port` and reads one response.
FramedOutcome exchangeFrame(std::uint16_t port, std::string_view envelopeText, Pace pace = Pace::whole);

// Sends `bytes` raw and closes the connection without waiting for anything. False when the
// connection could not be made.
bool sendAndCut(std::uint16_t port, std::string_view bytes);

// The envelope the host would send for `route` with `token`; with no token member at all when
// `token` is empty.
std::string envelopeFor(std::string_view route, std::string_view token);

// A short description of `outcome` for people.
std::string describe(const FramedOutcome& outcome);

}  // namespace plovane::doctor
