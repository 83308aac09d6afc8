// Browser-side frames: any byte stream is read frame by frame without crashing, hanging or
// allocating more than a frame's declared (and admitted) length; each payload then goes through
// the request decoder and the reply writer.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/host/frame.h"
#include "plovane/host/json_scanner.h"
#include "plovane/host/request.h"
#include "system_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::host;
  static const int fd = plovane::testing::anonymousFile("fuzz-host-frame").release();
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (!plovane::writeAll(fd, {reinterpret_cast<const char*>(data), size})) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    nativeMessage message = readNativeMessage(fd);
    if (message.Failure) break;
    if (message.TooLarge) {
      if (!message.Payload.empty()) std::abort();
      continue;
    }
    if (message.Payload.empty() || message.Payload.size() > kMaxIncomingFrame) std::abort();
    if (auto request = decodeNativeRequest(message.Payload)) {
      if (!isJsonText(serializeEnvelope(buildEnvelope(*request, "token", "")))) std::abort();
    }
  }
  return 0;
}
