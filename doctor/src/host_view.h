#pragma once
// ipc.json as the host finds and reads it: its data-directory rule and its record decoder.

#include <optional>
#include <string>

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

// With a data directory given, <dataDir>/ipc.json; without, the host's environment rule.
HostView hostView(const std::optional<std::string>& dataDir);

// The reason the host refuses descriptor text, or empty when it accepts it.
std::string hostDescriptorRejection(const std::string& text);

}  // namespace plovane::doctor
