#pragma once
// The native-messaging host manifest: the names it may use and the text the tool writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace plovane::manifest {

inline constexpr std::string_view kDefaultHostName = "com.plovane.native_host";
inline constexpr std::string_view kOriginScheme = "chrome-extension://";

// The product's own extension identifiers (a build setting): what install admits and check
// requires when no --extension-id is given.
std::vector<std::string> productExtensionIds();

// 32 letters from a to p, lower case (what the tool accepts on its command line).
bool isExtensionId(std::string_view text);

// The host name rule of the browser: dot-separated parts of a-z, 0-9 and _, none empty.
bool isHostName(std::string_view text);

// "chrome-extension://" + 32 letters a to p in either case + "/": the 32 letters in lower
// case, or nothing. The browser accepts capitals in the identifier but not in the scheme.
std::optional<std::string> extensionIdOfOrigin(std::string_view origin);

struct ManifestFields {
  std::string name;
  std::string hostPath;  // absolute and canonical
  std::vector<std::string> extensionIds;
};

// The manifest as the tool writes it: name, description, path, type "stdio", allowed_origins.
std::string renderManifest(const ManifestFields& fields);

// Reads manifest text as the browser does: comments and a leading byte-order mark are
// accepted, a later duplicate key wins. Nothing when it is not JSON.
std::optional<boost::json::value> parseManifest(std::string_view text);

}  // namespace plovane::manifest
