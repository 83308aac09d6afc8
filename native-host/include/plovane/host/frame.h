#pragma once
// Native-messaging frames: a 4-byte little-endian payload length, then the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/host/reply.h"

namespace plovane::host {

// The largest incoming payload, browser side and desktop side alike: the browser's own limit
// for messages to a host, and more than any request or answer of this product needs.
inline constexpr std::uint32_t kMaxIncomingFrame = 1024 * 1024;

// The largest reply the browser takes from a host: a larger frame makes it drop the whole
// connection, and every later message on that port with it.
inline constexpr std::uint32_t kMaxOutgoingFrame = 1024 * 1024;

// Freed memory that the host keeps for the next message instead of returning it to the system:
// above the largest buffer a message can need (a 1 MiB message escaped at 6 bytes per byte).
inline constexpr int kMemoryKeptBetweenMessages = 16 * 1024 * 1024;

// Message of the error that stands for a clean end of input between frames.
inline constexpr const char* kEndOfInputMessage = "end of input";

struct nativeMessage {
  std::string Payload;          // empty unless a whole message was read
  bool TooLarge = false;        // the frame was skipped; no payload, no error
  bool NoMemory = false;        // no memory for the payload: the frame was skipped whole
  std::optional<Error> Failure;  // none on success
};

// True when `error` is the clean end of input.
bool isEndOfInput(const Error& error);

// Reads one frame from `fd` with blocking reads. A length of 0 fails with "empty message"; a
// length above kMaxIncomingFrame is skipped through a small buffer and reported as too large.
// The end of input before a length, or right after a length, is the clean end of input.
// Never throws: a payload buffer that cannot be allocated has its frame skipped like a too
// large one (NoMemory), so the stream stays in step.
nativeMessage readNativeMessage(int fd);

// The payload that answers with `reply`: its serialised form, or the unavailable reply's when
// that would exceed kMaxOutgoingFrame (a legal answer can grow sixfold when its characters are
// escaped), so that the port stays usable.
std::string replyPayload(const replyRecord& reply);

// Writes one frame holding `payload`: its length and the payload gathered into one write (more
// only when the pipe takes it in parts). Allocates nothing; returns 0 or the errno of the
// failed write.
int writeFrame(int fd, std::string_view payload) noexcept;

// Writes `reply` as one frame (replyPayload, writeFrame).
Status writeNativeMessage(int fd, const replyRecord& reply);

// Writes one of the fixed replies without allocating; false when the write failed.
bool writeFixedReply(int fd, FixedReply which) noexcept;

// The 4 little-endian bytes of `length`, and back.
std::string encodeFrameLength(std::uint32_t length);
std::uint32_t decodeFrameLength(const unsigned char bytes[4]);

}  // namespace plovane::host
