/*
 * Carries one request to the desktop application and brings back its answer. forwardOnce opens a
 * new loopback stream, writes the envelope as JSON behind a four-byte length, then reads one frame
 * of the same shape and decodes it. The first step that fails ends the exchange and its error is
 * returned, with no retry at this level.
 */
#include "plovane/host/ipc_client.h"

#include <charconv>

#include "plovane/host/frame.h"
#include "plovane/host/json_record.h"
#include "plovane/host/json_writer.h"

namespace plovane::host {

namespace {

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // A size above 1 means that a member already follows the opening brace, so a comma is due. The
  // key is copied without escaping and must need none.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  appendJsonString(out, value);
}

void appendMember(std::string& out, std::string_view key, std::int64_t value) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  // The longest 64-bit value takes 20 characters with its sign, so the conversion always fits and
  // its error code needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

std::string serializeEnvelope(const ipcEnvelope& envelope) {
  std::string out;
  out.reserve(128 + envelope.Route.size() + envelope.Method.size() + envelope.ID.size() +
              (envelope.Body ? envelope.Body->size() : 0) + envelope.ChunkData.size());
  out.push_back('{');
  if (!envelope.ID.empty()) appendMember(out, "id", envelope.ID);
  // Written even when empty, as are route and method; the optional members around them are left
  // out instead.
  appendMember(out, "token", envelope.Token);
  if (!envelope.ExtensionID.empty()) appendMember(out, "extensionId", envelope.ExtensionID);
  appendMember(out, "route", envelope.Route);
  appendMember(out, "method", envelope.Method);
  if (envelope.Body) {
    // The comma can be fixed here because token, route and method always come before the body.
    out.append(R"(,"body":)");
    appendCompactJson(out, *envelope.Body);
  }
  if (!envelope.ChunkID.empty()) appendMember(out, "chunkId", envelope.ChunkID);
  // Tests for presence, not for the value, so part 0 is still sent.
  if (envelope.Part) appendMember(out, "part", *envelope.Part);
  if (envelope.TotalParts) appendMember(out, "totalParts", *envelope.TotalParts);
  if (!envelope.ChunkData.empty()) appendMember(out, "chunkData", envelope.ChunkData);
  out.push_back('}');
  return out;
}

Result<ipcResponse> decodeResponse(std::string_view text) {
  static const JsonField<ipcResponse> kFields[] = {
      jsonField("status", &ipcResponse::Status),
      jsonField("pid", &ipcResponse::PID),
      jsonField("deduplicated", &ipcResponse::Deduplicated),
      jsonRawField("body", &ipcResponse::Body),
  };
  ipcResponse response;
  if (Status decoded = decodeJsonFields<ipcResponse>(text, response, kFields); !decoded) return decoded.error();
  return response;
}

Result<std::string> receiveResponseFrame(platform::LoopbackStream& stream,
                                         std::optional<std::array<unsigned char, 4>>* header) {
  unsigned char length[4];
  if (Status got = stream.receive(reinterpret_cast<char*>(length), sizeof length); !got) return got.error();
  // Handed over before the length is checked, so the caller has these four bytes even when the
  // rest fails.
  if (header) *header = std::array<unsigned char, 4>{length[0], length[1], length[2], length[3]};
  const std::uint32_t size = decodeFrameLength(length);
  // The limit is applied before the buffer is allocated, so a wrong length cannot ask for up to 4
  // GiB.
  if (size == 0 || size > kMaxIncomingFrame) return Error::fixed(kInvalidResponseLengthMessage, ErrorKind::invalid);
  std::string payload(size, '\0');
  if (Status got = stream.receive(payload.data(), payload.size()); !got) return got.error();
  return payload;
}

Result<ipcResponse> forwardOnce(const ipcDescriptor& descriptor, const ipcEnvelope& envelope,
                                platform::LoopbackLimits limits) {
  // Closed on every way out.
  auto stream = platform::LoopbackStream::connect(static_cast<std::uint16_t>(descriptor.Port), limits);
  if (!stream) return stream.error();

  const std::string text = serializeEnvelope(envelope);
  // Lowest byte first: a text of 300 bytes is announced as 2C 01 00 00.
  const std::string length = encodeFrameLength(static_cast<std::uint32_t>(text.size()));
  const std::string_view frame[] = {length, text};
  if (Status sent = stream->send(frame); !sent) return sent.error();

  auto payload = receiveResponseFrame(*stream);
  if (!payload) return payload.error();
  return decodeResponse(*payload);
}

}  // namespace plovane::host
