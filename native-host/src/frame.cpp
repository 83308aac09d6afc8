#include "plovane/host/frame.h"

#include <unistd.h>

#include <cerrno>

#include "plovane/common/file_io.h"

namespace plovane::host {

namespace {

// Bytes skipped per read while throwing a too-large frame away.
constexpr std::size_t kSkipBufferSize = 64 * 1024;

enum class Filled { all, none, some, failed };

// Reads exactly `size` bytes unless the input ends or fails first.
Filled readFully(int fd, char* data, std::size_t size, int& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Filled::failed;
    }
    if (n == 0) return done == 0 ? Filled::none : Filled::some;
    done += static_cast<std::size_t>(n);
  }
  return Filled::all;
}

Error truncated() { return Error::fixed("unexpected end of input", ErrorKind::invalid); }

void skipBytes(int fd, std::uint64_t count) {
  char buffer[kSkipBufferSize];
  while (count > 0) {
    const std::size_t want = count < sizeof buffer ? static_cast<std::size_t>(count) : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the input ended or failed: the frame is given up quietly
    count -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

bool isEndOfInput(const Error& error) { return error.is(ErrorKind::endOfInput); }

std::string encodeFrameLength(std::uint32_t length) {
  return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
          static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

std::uint32_t decodeFrameLength(const unsigned char bytes[4]) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

nativeMessage readNativeMessage(int fd) {
  nativeMessage message;
  unsigned char header[4];
  int error = 0;
  switch (readFully(fd, reinterpret_cast<char*>(header), sizeof header, error)) {
    case Filled::all: break;
    case Filled::none: message.Failure = Error::fixed(kEndOfInputMessage, ErrorKind::endOfInput); return message;
    case Filled::some: message.Failure = truncated(); return message;
    case Filled::failed: message.Failure = Error::system(error); return message;
  }
  const std::uint32_t length = decodeFrameLength(header);
  if (length == 0) {
    message.Failure = Error::fixed("empty message", ErrorKind::invalid);
    return message;
  }
  if (length > kMaxIncomingFrame) {
    skipBytes(fd, length);
    message.TooLarge = true;
    return message;
  }
  std::string payload(length, '\0');
  switch (readFully(fd, payload.data(), payload.size(), error)) {
    case Filled::all: message.Payload = std::move(payload); break;
    case Filled::none: message.Failure = Error::fixed(kEndOfInputMessage, ErrorKind::endOfInput); break;
    case Filled::some: message.Failure = truncated(); break;
    case Filled::failed: message.Failure = Error::system(error); break;
  }
  return message;
}

Status writeNativeMessage(int fd, const replyRecord& reply) {
  std::string payload = serializeReply(reply);
  if (payload.size() > kMaxOutgoingFrame) payload = serializeReply(unavailableReply());
  if (Status written = writeAll(fd, encodeFrameLength(static_cast<std::uint32_t>(payload.size()))); !written)
    return written;
  return writeAll(fd, payload);
}

}  // namespace plovane::host
