/*
 * Makes one framed request to a loopback port and sorts whatever happens into a single FramedEnd,
 * so that a caller can tell a closed port, a silent one, another program and a real answer apart.
 * exchangeFrame connects, sends, reads and decodes in that order, and returns at the first stage
 * that settles the end. The response is filled only for an answered exchange, while most other
 * ends carry a detail text that describe puts into words. Nothing is kept between calls, as each
 * opens its own connection.
 */
#include "plovane/host/diagnosis/framed_probe.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "plovane/host/frame.h"
#include "plovane/platform/loopback_stream.h"

namespace plovane::host::diagnosis {

namespace {

// A paced byte is given this long to travel alone, so the application really sees pieces.
constexpr auto kPaceGap = std::chrono::milliseconds(2);

// Gives at most one decimal and cuts off the rest: 1500 ms becomes "1.5 s", 4000 ms "4 s" and 1250
// ms "1.2 s".
std::string seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

FramedEnd endOfConnectFailure(const Error& error) {
  if (error.code == std::errc::connection_refused) return FramedEnd::refused;
  return FramedEnd::noConnection;
}

// The first bytes of an answer that is no frame: "HTTP/1.1 …" or a TLS record (an alert or a
// handshake, version 3.x).
std::optional<FramedEnd> foreignAnswer(const std::array<unsigned char, 4>& header) {
  // Read as a little-endian length these four letters are 1347703880, far above kMaxIncomingFrame,
  // so no acceptable frame can begin with them.
  if (header[0] == 'H' && header[1] == 'T' && header[2] == 'T' && header[3] == 'P') return FramedEnd::httpAnswer;
  if (header[0] >= 0x14 && header[0] <= 0x17 && header[1] == 0x03 && header[2] <= 0x04) return FramedEnd::tlsAnswer;
  return std::nullopt;
}

FramedEnd endOfReadFailure(const Error& error) {
  // A bad length is recognised by its message, so this test comes before those that go by kind.
  if (error.message == kInvalidResponseLengthMessage) return FramedEnd::badLength;
  if (error.is(ErrorKind::endOfInput)) return FramedEnd::closedUnanswered;
  if (error.is(ErrorKind::invalid)) return FramedEnd::closedUnanswered;  // cut inside the frame
  if (error.is(ErrorKind::timedOut)) return FramedEnd::timedOut;
  return FramedEnd::failed;
}

Status sendPaced(platform::LoopbackStream& stream, std::string_view bytes, Pace pace) {
  if (pace == Pace::whole) {
    const std::string_view whole[] = {bytes};
    return stream.send(whole);
  }
  // The pause follows every byte, the last included, so a request of 500 bytes takes at least a
  // second. That time counts against kExchangeTimeout, which runs from the moment of connection,
  // so paced requests have to stay well below 2000 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string_view one[] = {bytes.substr(i, 1)};
    if (Status sent = stream.send(one); !sent) return sent;
    std::this_thread::sleep_for(kPaceGap);
  }
  return Status::success();
}

}  // namespace

FramedOutcome exchangeFrame(std::uint16_t port, std::string_view envelopeText, Pace pace) {
  FramedOutcome outcome;
  auto stream = platform::LoopbackStream::connect(port, kDesktopLinkLimits);
  if (!stream) {
    outcome.end = endOfConnectFailure(stream.error());
    outcome.detail = stream.error().message;
    return outcome;
  }
  // Length and text are joined in one string so that pacing splits the length bytes too. A text of
  // 50 bytes gives 54 to send, beginning with 32 00 00 00 in hexadecimal.
  std::string request = encodeFrameLength(static_cast<std::uint32_t>(envelopeText.size()));
  request.append(envelopeText);
  // A send that fails for a reason other than a refusal or the deadline is counted as the other
  // side having closed the connection.
  if (Status sent = sendPaced(*stream, request, pace); !sent) {
    // A connection still being made is finished by the first send, which learns of a refusal.
    if (sent.error().code == std::errc::connection_refused) outcome.end = FramedEnd::refused;
    else outcome.end = sent.error().is(ErrorKind::timedOut) ? FramedEnd::timedOut : FramedEnd::closedUnanswered;
    outcome.detail = sent.error().message;
    return outcome;
  }
  // Stays empty when fewer than four bytes arrive, so it must be tested before use even after a
  // failed read.
  std::optional<std::array<unsigned char, 4>> header;
  auto payload = receiveResponseFrame(*stream, &header);
  if (header) {
    if (auto foreign = foreignAnswer(*header)) {
      outcome.end = *foreign;
      return outcome;
    }
  }
  if (!payload) {
    outcome.end = endOfReadFailure(payload.error());
    // For a bad length the detail carries the number received, such as "response length 2097152",
    // because describe builds its sentence around that phrase.
    outcome.detail = outcome.end == FramedEnd::badLength && header
                         ? "response length " + std::to_string(decodeFrameLength(header->data()))
                         : payload.error().message;
    return outcome;
  }
  auto response = decodeResponse(*payload);
  if (!response) {
    outcome.end = FramedEnd::undecodable;
    outcome.detail = response.error().message;
    return outcome;
  }
  outcome.end = FramedEnd::answered;
  outcome.response = std::move(*response);
  return outcome;
}

// True means only that connect gave a stream. The status of the send is dropped and no answer is
// read.
bool sendAndCut(std::uint16_t port, std::string_view bytes) {
  auto stream = platform::LoopbackStream::connect(port, kDesktopLinkLimits);
  if (!stream) return false;
  const std::string_view whole[] = {bytes};
  (void)stream->send(whole);
  return true;
}

std::string envelopeFor(std::string_view route, const std::string* token) {
  ipcEnvelope envelope;
  if (token) envelope.Token = *token;
  envelope.Route = std::string(route);
  envelope.Method = "GET";
  // With no ID set, the serialiser leaves that member out and the token comes first. The
  // replacement below depends on this: it swaps the first 12 characters for a single brace. A
  // pointer to an empty string is different from null and keeps the empty token in the text.
  std::string text = serializeEnvelope(envelope);
  // The host always writes a token; an envelope without one is a probe of its own.
  if (!token) text.replace(0, std::string_view(R"({"token":"",)").size(), "{");
  return text;
}

std::string describe(const FramedOutcome& outcome) {
  switch (outcome.end) {
    case FramedEnd::answered:
      return "status " + std::to_string(outcome.response.Status);
    case FramedEnd::refused:
      return "connection refused";
    case FramedEnd::noConnection:
      return "no connection within " + seconds(kConnectTimeout) + " (" + outcome.detail + ")";
    case FramedEnd::closedUnanswered:
      return "connection closed without a response";
    case FramedEnd::timedOut:
      return "no response within " + seconds(kExchangeTimeout);
    case FramedEnd::badLength:
      return "a " + outcome.detail + " (the host accepts 1 to " + std::to_string(kMaxIncomingFrame) + ")";
    case FramedEnd::undecodable:
      return "a response the host cannot decode (" + outcome.detail + ")";
    case FramedEnd::httpAnswer:
      return "an HTTP answer: another program, not Plovane, holds this port";
    case FramedEnd::tlsAnswer:
      return "a TLS answer: another program, not Plovane, holds this port";
    case FramedEnd::failed:
      return "connection failed (" + outcome.detail + ")";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

// Empty for every end except the HTTP and TLS answers, where the port is known to belong to
// another program.
std::string otherProgramAdvice(const FramedOutcome& outcome) {
  if (outcome.end != FramedEnd::httpAnswer && outcome.end != FramedEnd::tlsAnswer) return {};
  return "quit the other program that listens on this port, or restart Plovane so that it writes a new ipc.json";
}

}  // namespace plovane::host::diagnosis
