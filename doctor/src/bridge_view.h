#pragma once
// ipc.json as the Safari bridge finds and reads it: the user database's home and its own decoder.

#include <optional>
#include <string>

#include "plovane/common/result.h"
#include "plovane/safari/descriptor.h"

namespace plovane::doctor {

struct BridgeView {
  std::string path;
  std::string source;
  std::optional<Result<std::string>> text;
  std::optional<safari::BridgeEndpoint> endpoint;  // set when the bridge would use the file's port
  std::string rejection;                           // why the bridge falls back to its default port, or cannot send the secret
};

// With a data directory given, <dataDir>/ipc.json; without, the bridge's home-directory rule.
BridgeView bridgeView(const std::optional<std::string>& dataDir);

// The reason the bridge cannot use descriptor text, or empty when it can.
std::string bridgeDescriptorRejection(const std::string& text);

}  // namespace plovane::doctor
