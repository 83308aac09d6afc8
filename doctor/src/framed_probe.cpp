/*
 * Plays the host's side of one framed exchange over a loopback connection and sorts the result
 * into a FramedEnd. envelopeFor builds the request text; exchangeFrame connects, sends the length
 * and the text, then reads a four-byte length and that many payload bytes; describe turns the
 * outcome into a phrase. Each failing step returns at once with its end and detail filled in, so
 * response is assigned only after decoding succeeds. sendAndCut shares the connection step but
 * reads nothing.
 */
#include "framed_probe.h"

#include <chrono>
#include <thread>

#include "net.h"
#include "plovane/host/frame.h"

namespace plovane::doctor {

namespace {

// A paced byte is given this long to travel alone, so the application really sees pieces.
constexpr auto kPaceGap = std::chrono::milliseconds(2);
// Garbage is only sent; the application gets this long to take it before the cut.
constexpr auto kGarbageSendLimit = std::chrono::milliseconds(1000);

FramedEnd endOfConnectFailure(const Error& error) {
  if (error.is(ErrorKind::refused)) return FramedEnd::refused;
  return FramedEnd::noConnection;
}

// Serves the header read and the payload read alike, so input that ends partway through the
// payload also counts as closedUnanswered.
FramedEnd endOfReadFailure(const Error& error) {
  if (error.is(ErrorKind::endOfInput)) return FramedEnd::closedUnanswered;
  if (error.is(ErrorKind::timedOut)) return FramedEnd::timedOut;
  return FramedEnd::failed;
}

// Stops at the first byte that fails. The gaps count against the caller's deadline: 200 bytes sent
// singly take at least 400 ms of it.
Status sendPaced(int fd, std::string_view bytes, Pace pace, SteadyClock::time_point deadline) {
  if (pace == Pace::whole) return sendAll(fd, bytes, deadline);
  for (char byte : bytes) {
    if (Status sent = sendAll(fd, std::string_view(&byte, 1), deadline); !sent) return sent;
    std::this_thread::sleep_for(kPaceGap);
  }
  return Status::success();
}

}  // namespace

FramedOutcome exchangeFrame(std::uint16_t port, std::string_view envelopeText, Pace pace) {
  FramedOutcome outcome;
  auto connected = connectWithin(loopbackAddress(port), host::kConnectTimeout);
  if (!connected) {
    outcome.end = endOfConnectFailure(connected.error());
    outcome.detail = connected.error().message;
    return outcome;
  }
  const UniqueFd fd = std::move(*connected);
  // The clock starts once the connection is made, and this one deadline covers the send, the
  // header and the payload, so a slow send leaves less time for the answer.
  const auto deadline = SteadyClock::now() + host::kExchangeTimeout;
  std::string request = host::encodeFrameLength(static_cast<std::uint32_t>(envelopeText.size()));
  request.append(envelopeText);
  if (Status sent = sendPaced(fd.get(), request, pace, deadline); !sent) {
    outcome.end = sent.error().is(ErrorKind::timedOut) ? FramedEnd::timedOut : FramedEnd::closedUnanswered;
    outcome.detail = sent.error().message;
    return outcome;
  }
  unsigned char header[4];
  if (Status got = receiveExactly(fd.get(), reinterpret_cast<char*>(header), sizeof header, deadline); !got) {
    outcome.end = endOfReadFailure(got.error());
    outcome.detail = got.error().message;
    return outcome;
  }
  const std::uint32_t length = host::decodeFrameLength(header);
  // Checked before the payload buffer is allocated, so a bogus length such as 4294967295 never
  // sets its size.
  if (length == 0 || length > host::kMaxIncomingFrame) {
    outcome.end = FramedEnd::badLength;
    outcome.detail = "response length " + std::to_string(length);
    return outcome;
  }
  std::string payload(length, '\0');
  if (Status got = receiveExactly(fd.get(), payload.data(), payload.size(), deadline); !got) {
    outcome.end = endOfReadFailure(got.error());
    outcome.detail = got.error().message;
    return outcome;
  }
  auto response = host::decodeResponse(payload);
  if (!response) {
    outcome.end = FramedEnd::undecodable;
    outcome.detail = response.error().message;
    return outcome;
  }
  outcome.end = FramedEnd::answered;
  outcome.response = std::move(*response);
  return outcome;
}

// True says only that the connection was made; the result of the send is dropped.
bool sendAndCut(std::uint16_t port, std::string_view bytes) {
  auto connected = connectWithin(loopbackAddress(port), host::kConnectTimeout);
  if (!connected) return false;
  (void)sendAll(connected->get(), bytes, SteadyClock::now() + kGarbageSendLimit);
  return true;
}

// An empty token serializes as a leading {"token":"", which is cut by its length and replaced with
// {, so the next member becomes the first. This depends on the serializer writing the token first
// and without spaces.
std::string envelopeFor(std::string_view route, std::string_view token) {
  host::ipcEnvelope envelope;
  envelope.Token = std::string(token);
  envelope.Route = std::string(route);
  envelope.Method = "GET";
  std::string text = host::serializeEnvelope(envelope);
  // The host always writes a token; an envelope without one is the doctor's own probe.
  if (token.empty()) text.replace(0, std::string_view(R"({"token":"",)").size(), "{");
  return text;
}

std::string describe(const FramedOutcome& outcome) {
  switch (outcome.end) {
    case FramedEnd::answered:
      return "status " + std::to_string(outcome.response.Status);
    case FramedEnd::refused:
      return "connection refused";
    case FramedEnd::noConnection:
      return "no connection within 1.5 s (" + outcome.detail + ")";
    case FramedEnd::closedUnanswered:
      return "connection closed without a response";
    case FramedEnd::timedOut:
      return "no response within 4 s";
    case FramedEnd::badLength:
      // The detail already names the value, so a zero length reads: a response length 0 (the host
      // accepts 1 to 1048576).
      return "a " + outcome.detail + " (the host accepts 1 to 1048576)";
    case FramedEnd::undecodable:
      return "a response the host cannot decode (" + outcome.detail + ")";
    case FramedEnd::failed:
      return "connection failed (" + outcome.detail + ")";
  }
  return {};
}

}  // namespace plovane::doctor
