#include "plovane/host/ipc_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "plovane/common/unique_fd.h"
#include "plovane/host/frame.h"
#include "plovane/host/json_record.h"
#include "plovane/host/json_writer.h"

namespace plovane::host {

namespace {

using Clock = std::chrono::steady_clock;

void appendMember(std::string& out, std::string_view key, std::string_view value) {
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
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, remainingMilliseconds(deadline));
    if (rc > 0) return Status::success();
    if (rc == 0) return Error::system(ETIMEDOUT);
    if (errno != EINTR) return Error::system(errno);
  }
}

Result<UniqueFd> connectLoopback(std::int64_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::system(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return Error::system(errno);
  if (Status ready = waitFor(fd.get(), POLLOUT, Clock::now() + kConnectTimeout); !ready)
    return ready.error();
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error::system(errno);
  if (error != 0) return Error::system(error);
  return fd;
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    if (Status ready = waitFor(fd, POLLOUT, deadline); !ready) return ready;
  }
  return Status::success();
}

Status receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Error::fixed("connection closed by the desktop application", ErrorKind::refused);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::system(errno);
    if (Status ready = waitFor(fd, POLLIN, deadline); !ready) return ready;
  }
  return Status::success();
}

}  // namespace

std::string serializeEnvelope(const ipcEnvelope& envelope) {
  std::string out;
  out.reserve(128 + envelope.Route.size() + envelope.Method.size() + envelope.ID.size() +
              (envelope.Body ? envelope.Body->size() : 0) + envelope.ChunkData.size());
  out.push_back('{');
  if (!envelope.ID.empty()) appendMember(out, "id", envelope.ID);
  appendMember(out, "token", envelope.Token);
  if (!envelope.ExtensionID.empty()) appendMember(out, "extensionId", envelope.ExtensionID);
  appendMember(out, "route", envelope.Route);
  appendMember(out, "method", envelope.Method);
  if (envelope.Body) {
    out.append(R"(,"body":)");
    appendCompactJson(out, *envelope.Body);
  }
  if (!envelope.ChunkID.empty()) appendMember(out, "chunkId", envelope.ChunkID);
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

Result<ipcResponse> forwardOnce(const ipcDescriptor& descriptor, const ipcEnvelope& envelope) {
  auto connected = connectLoopback(descriptor.Port);
  if (!connected) return connected.error();
  const UniqueFd fd = std::move(*connected);  // closed on every way out
  // The length and the envelope go out as two writes; without this the second one could wait
  // for the peer's delayed acknowledgement of the first.
  const int noDelay = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;

  const std::string text = serializeEnvelope(envelope);
  if (Status sent = sendAll(fd.get(), encodeFrameLength(static_cast<std::uint32_t>(text.size())), deadline); !sent)
    return sent.error();
  if (Status sent = sendAll(fd.get(), text, deadline); !sent) return sent.error();

  unsigned char header[4];
  if (Status got = receiveAll(fd.get(), reinterpret_cast<char*>(header), sizeof header, deadline); !got)
    return got.error();
  const std::uint32_t length = decodeFrameLength(header);
  if (length == 0 || length > kMaxIncomingFrame) return Error::fixed(kInvalidResponseLengthMessage, ErrorKind::invalid);
  std::string payload(length, '\0');
  if (Status got = receiveAll(fd.get(), payload.data(), payload.size(), deadline); !got) return got.error();
  return decodeResponse(payload);
}

}  // namespace plovane::host
