#pragma once
// One extension message in, one reply record out: decode, forward, and start the desktop
// application and retry when the message allows it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/common/clock.h"
#include "plovane/common/result.h"
#include "plovane/host/descriptor.h"
#include "plovane/host/ipc_client.h"
#include "plovane/host/reply.h"

namespace plovane::host {

struct nativeRequest {
  std::string ID;
  std::string Route;
  std::string Method;
  std::optional<std::string> Body;  // raw JSON text; nothing when the message had no body
  bool LaunchApp = false;
  std::string ChunkID;
  std::optional<std::int64_t> Part;
  std::optional<std::int64_t> TotalParts;
  std::string ChunkData;
};

inline constexpr const char* kDefaultMethod = "POST";
inline constexpr std::string_view kLaunchRoute = "/capture";
inline constexpr auto kRetryWindow = std::chrono::milliseconds(15000);
inline constexpr auto kRetryPause = std::chrono::milliseconds(350);

// Decodes an extension message (record rules of json_record.h).
Result<nativeRequest> decodeNativeRequest(std::string_view text);

// The envelope for `request` with the descriptor's token and the caller's identifier.
ipcEnvelope buildEnvelope(nativeRequest request, std::string_view token, std::string_view extensionID);

// What handling a message asks of the world: the descriptor, one exchange with the desktop
// application, and a start of it. The real link reads ipc.json, connects over loopback and
// starts the application; tests record the calls and inject faults.
class DesktopLink {
 public:
  virtual ~DesktopLink() = default;
  virtual Result<ipcDescriptor> readDescriptor() = 0;
  virtual Result<ipcResponse> forward(const ipcDescriptor& descriptor, const ipcEnvelope& envelope) = 0;
  virtual Status launch() = 0;
};

// The process's real link.
DesktopLink& realDesktopLink();

// How long, and how often, a started desktop application is tried again.
struct RetryPolicy {
  std::chrono::milliseconds window = kRetryWindow;
  std::chrono::milliseconds pause = kRetryPause;
};

// The reply to one message from the extension `extensionID` (may be empty). Never fails.
replyRecord handleOne(std::string_view payload, std::string_view extensionID);
replyRecord handleOne(std::string_view payload, std::string_view extensionID, DesktopLink& link, Clock& clock,
                      RetryPolicy policy = {});

}  // namespace plovane::host
