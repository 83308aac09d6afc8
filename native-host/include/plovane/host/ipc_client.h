#pragma once
// The framed exchange with the desktop application: one envelope out, one response back, over a
// fresh loopback TCP connection per call.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/host/descriptor.h"
#include "plovane/platform/loopback_stream.h"

namespace plovane::host {

struct ipcEnvelope {
  std::string ID;                         // left out when empty
  std::string Token;                      // always written
  std::string ExtensionID;                // left out when empty
  std::string Route;                      // always written, "" when empty
  std::string Method;                     // always written
  std::optional<std::string> Body;        // raw JSON text; left out when the message had none
  std::string ChunkID;                    // left out when empty
  std::optional<std::int64_t> Part;       // left out when absent
  std::optional<std::int64_t> TotalParts; // left out when absent
  std::string ChunkData;                  // left out when empty
};

struct ipcResponse {
  std::int64_t Status = 0;
  std::int64_t PID = 0;
  bool Deduplicated = false;
  std::string Body;  // raw JSON text byte for byte; empty when missing; "null" for null
};

inline constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);
// One deadline for every read and write, counted from the moment the connection is made.
inline constexpr auto kExchangeTimeout = std::chrono::milliseconds(4000);
inline constexpr platform::LoopbackLimits kDesktopLinkLimits{kConnectTimeout, kExchangeTimeout};
inline constexpr const char* kInvalidResponseLengthMessage = "invalid response length";

// The envelope as compact JSON, members in their fixed order.
std::string serializeEnvelope(const ipcEnvelope& envelope);

// Decodes a response payload (record rules of json_record.h).
Result<ipcResponse> decodeResponse(std::string_view text);

// Reads one response frame from `stream`: the 4-byte length (1 to kMaxIncomingFrame) and that
// many bytes, returned undecoded. When the four length bytes arrived, `header` (if given) gets
// them as they came, so that a caller can tell what else answered on the port.
Result<std::string> receiveResponseFrame(platform::LoopbackStream& stream,
                                         std::optional<std::array<unsigned char, 4>>* header = nullptr);

// One attempt: connect to 127.0.0.1 at the descriptor's port, send the envelope as one frame,
// read and decode one response, within `limits`. The connection is closed on every path;
// nothing is retried.
Result<ipcResponse> forwardOnce(const ipcDescriptor& descriptor, const ipcEnvelope& envelope,
                                platform::LoopbackLimits limits = kDesktopLinkLimits);

}  // namespace plovane::host
