#pragma once
// ipc.json as each companion finds and reads it: the host by its data-directory rule and record
// decoder, the Safari bridge by the user database's home and its own decoder. Each side's checks
// use that side's reading.

#include <optional>
#include <string>

#include "descriptor.h"
#include "plovane/common/result.h"
#include "plovane/host/descriptor.h"

namespace plovane::doctor {

struct HostView {
  std::string path;                           // empty when the host finds no data directory
  std::string source;                         // which rule named it
  std::optional<Result<std::string>> text;    // the read, when there was a path
  std::optional<host::ipcDescriptor> descriptor;  // set when the host accepts the file
  std::string rejection;                      // the host's rule that the file breaks
};

struct BridgeView {
  std::string path;
  std::string source;
  std::optional<Result<std::string>> text;
  std::optional<safari::BridgeEndpoint> endpoint;  // set when the bridge would use the file's port
  std::string rejection;                           // why the bridge falls back to 37651, or cannot send the secret
};

// With a data directory given, both views read <dataDir>/ipc.json; without, each uses its own rule.
HostView hostView(const std::optional<std::string>& dataDir);
BridgeView bridgeView(const std::optional<std::string>& dataDir);

// The reason the host refuses descriptor text, or empty when it accepts it.
std::string hostDescriptorRejection(const std::string& text);
// The reason the bridge cannot use descriptor text, or empty when it can.
std::string bridgeDescriptorRejection(const std::string& text);

}  // namespace plovane::doctor
