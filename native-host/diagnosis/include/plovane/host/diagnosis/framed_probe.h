#pragma once
// One framed exchange with the desktop application through the host's own code: its loopback
// stream and limits, its frame reader and its response decoder. What else answers on the port
// (an HTTP or TLS server, a program that stays silent) is named as such.

#include <cstdint>
#include <string>
#include <string_view>

#include "plovane/host/ipc_client.h"

namespace plovane::host::diagnosis {

enum class FramedEnd {
  answered,          // one response frame that the host accepts
  refused,           // nothing listens on the port
  noConnection,      // the connection was not made within the host's limit
  closedUnanswered,  // the peer closed the connection without a response frame
  timedOut,          // no whole response within the host's exchange limit
  badLength,         // a response length the host refuses
  undecodable,       // a response that the host cannot decode
  httpAnswer,        // another program answered in HTTP
  tlsAnswer,         // another program answered in TLS
  failed,            // any other error on the connection
};

struct FramedOutcome {
  FramedEnd end = FramedEnd::failed;
  ipcResponse response;  // set when answered
  std::string detail;    // the error behind any other end
};

// Whether the request is sent the way the host sends it, or one byte at a time.
enum class Pace { whole, byteByByte };

// Sends `envelopeText` as one frame to 127.0.0.1:`port` and reads one response.
FramedOutcome exchangeFrame(std::uint16_t port, std::string_view envelopeText, Pace pace = Pace::whole);

// Sends `bytes` raw and closes the connection without waiting for anything. False when the
// connection could not be made.
bool sendAndCut(std::uint16_t port, std::string_view bytes);

// The envelope the host would send for `route` with `token`; with no token member at all when
// `token` is nothing.
std::string envelopeFor(std::string_view route, const std::string* token);

// A short description of `outcome` for people, with the host's limits.
std::string describe(const FramedOutcome& outcome);

// What to do when another program holds the framed port (empty for any other end).
std::string otherProgramAdvice(const FramedOutcome& outcome);

}  // namespace plovane::host::diagnosis
