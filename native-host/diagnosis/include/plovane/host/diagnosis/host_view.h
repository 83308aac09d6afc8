#pragma once
// ipc.json as the host finds and reads it: its data-directory rule, its record decoder and its
// validity rule, run in this process's environment.

#include <cstddef>
#include <optional>
#include <string>

#include "plovane/common/result.h"
#include "plovane/host/descriptor.h"

namespace plovane::host::diagnosis {

struct HostView {
  std::string path;                           // empty when the host finds no data directory
  std::string source;                         // which rule named it
  std::optional<Result<std::string>> text;    // the read, when there was a path
  std::optional<ipcDescriptor> descriptor;    // set when the host accepts the file
  std::string rejection;                      // the host's rule that the file breaks
};

// With a data directory given, <dataDir>/ipc.json; without, the host's environment rule.
HostView hostView(const std::optional<std::string>& dataDir);

// The reason the host refuses descriptor text, or empty when it accepts it.
std::string hostDescriptorRejection(const std::string& text);

// Reads a descriptor for a check. A user reads it as the companions do (a link is followed). Run
// by root, the file must be reached without a link and belong to the owner of the folder it
// lies in: root's own descriptor, linked or hard-linked into another user's folder, is never
// read, so its token is never sent to ports that user names. The error says why, for people.
Result<std::string> readDescriptorForCheck(const std::string& path, std::size_t maxBytes);

}  // namespace plovane::host::diagnosis
