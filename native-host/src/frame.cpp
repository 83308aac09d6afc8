#include "plovane/host/frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "plovane/common/gathered_write.h"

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

// The error of a read that did not fill its buffer. Its message is only for diagnosis: when
// there is no memory left for it, the error keeps its kind and code and goes without.
Error readFailure(Filled filled, int systemError) noexcept {
  const ErrorKind kind = filled == Filled::none   ? ErrorKind::endOfInput
                         : filled == Filled::some ? ErrorKind::invalid
                                                  : ErrorKind::platform;
  const std::error_code code = kind == ErrorKind::platform ? std::error_code(systemError, std::generic_category())
                                                           : std::error_code();
  try {
    return Error{kind == ErrorKind::endOfInput ? std::string(kEndOfInputMessage)
                 : kind == ErrorKind::invalid  ? std::string("unexpected end of input")
                                               : code.message(),
                 code, kind};
  } catch (...) {
    return Error{std::string(), code, kind};
  }
}

// Reads and throws away `count` bytes through a small buffer; stops early when the input ends
// or fails, and says how far it got.
Filled skipBytes(int fd, std::uint64_t count, int& error) {
  char buffer[kSkipBufferSize];
  bool any = false;
  while (count > 0) {
    const std::size_t want = count < sizeof buffer ? static_cast<std::size_t>(count) : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return Filled::failed;
    }
    if (n == 0) return any ? Filled::some : Filled::none;
    any = true;
    count -= static_cast<std::uint64_t>(n);
  }
  return Filled::all;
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
  if (Filled got = readFully(fd, reinterpret_cast<char*>(header), sizeof header, error); got != Filled::all) {
    message.Failure = readFailure(got, error);
    return message;
  }
  const std::uint32_t length = decodeFrameLength(header);
  if (length == 0) {
    try {
      message.Failure = Error::fixed("empty message", ErrorKind::invalid);
    } catch (...) {
      message.Failure = Error{std::string(), {}, ErrorKind::invalid};
    }
    return message;
  }
  if (length > kMaxIncomingFrame) {
    (void)skipBytes(fd, length, error);  // an input that ends or fails meanwhile gives the frame up quietly
    message.TooLarge = true;
    return message;
  }
  try {
    message.Payload.resize(length);
  } catch (const std::bad_alloc&) {
    // Skipped whole and answered as unavailable; ending meanwhile is told as for any payload.
    if (Filled got = skipBytes(fd, length, error); got != Filled::all) {
      message.Failure = readFailure(got, error);
    } else {
      message.NoMemory = true;
    }
    return message;
  }
  if (Filled got = readFully(fd, message.Payload.data(), length, error); got != Filled::all) {
    message.Payload.clear();
    message.Failure = readFailure(got, error);
  }
  return message;
}

std::string replyPayload(const replyRecord& reply) {
  std::string payload = serializeReply(reply);
  if (payload.size() > kMaxOutgoingFrame) payload = fixedReplyPayload(FixedReply::unavailable);
  return payload;
}

int writeFrame(int fd, std::string_view payload) noexcept {
  const auto length = static_cast<std::uint32_t>(payload.size());
  unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t first = 0;
  for (;;) {
    while (first < 2 && parts[first].iov_len == 0) ++first;
    if (first == 2) return 0;
    const ssize_t n = ::writev(fd, parts + first, static_cast<int>(2 - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    advanceVectors(parts, 2, first, static_cast<std::size_t>(n));
  }
}

Status writeNativeMessage(int fd, const replyRecord& reply) {
  if (const int error = writeFrame(fd, replyPayload(reply)); error != 0) return Error::system(error);
  return Status::success();
}

bool writeFixedReply(int fd, FixedReply which) noexcept { return writeFrame(fd, fixedReplyPayload(which)) == 0; }

}  // namespace plovane::host
