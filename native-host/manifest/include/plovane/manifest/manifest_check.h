#pragma once
// Finds what keeps a browser from starting the host that a manifest names, the faults that
// users meet as "native host not found" or "access ... is forbidden".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::manifest {

enum class Fault {
  noManifest,          // the browser is installed and none of its folders holds the manifest
  unreadable,          // the manifest file cannot be read
  notJson,             // not a JSON object
  nameInvalid,         // `name` missing or outside the host name rule
  nameMismatch,        // `name` differs from the file name
  descriptionInvalid,  // `description` missing, empty or not a string
  pathInvalid,         // `path` missing, empty or not a string
  pathRelative,        // `path` not absolute
  pathNotFound,        // nothing at `path`
  pathNotFile,         // `path` is not a regular file
  pathNotExecutable,   // `path` cannot be executed
  typeInvalid,         // `type` not "stdio"
  originsInvalid,      // `allowed_origins` missing, not a list, or empty
  originInvalid,       // an entry that is not chrome-extension://<32 letters a-p>/
  extensionNotAllowed, // an expected extension is not among the allowed origins
  sandboxed,           // the browser runs in a sandbox that cannot start the host
  hostNoAnswer,        // the host, started as the browser would, gave no reply
};

struct Finding {
  Fault fault;
  std::string detail;  // the offending value, when there is one
};

// A stable identifier ("path-relative") for machine readers.
std::string_view faultCode(Fault fault);
// One line for a person.
std::string describe(const Finding& finding);

struct ManifestFacts {
  std::vector<Finding> findings;
  std::string hostPath;               // `path` as written, when it is a string
  std::optional<std::string> origin;  // the origin to start the host with, when one is usable
};

// Checks manifest text stored as <fileStem>.json. `expectedIds` are extension identifiers that
// must be allowed (none: only the form of each origin is checked). The host file named by
// `path` is looked at, not started.
ManifestFacts checkManifest(std::string_view fileStem, std::string_view text,
                            const std::vector<std::string>& expectedIds);

}  // namespace plovane::manifest
