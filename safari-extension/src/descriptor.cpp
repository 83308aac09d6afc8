/*
 * Works out the bridge's endpoint in a chain: build the path, read the file, decode the JSON,
 * check the port. A step that fails yields the default endpoint rather than an error, so callers
 * cannot tell a missing file from a malformed one.
 */
#include "descriptor.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/common/identifiers.h"

namespace plovane::safari {

namespace json = boost::json;

namespace {

// Integers as a JSON decoder of the platform reads them: a whole number in the signed 64-bit
// range, written with or without a fraction.
std::optional<std::int64_t> asInteger(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64:
      // Casting a larger value would turn it negative; 9223372036854775808, for example, is
      // refused here.
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      double d = value.get_double();
      // The upper bound is exclusive because it is 2^63, one past the largest int64, and casting
      // it would be undefined. As whole numbers go, 37651.0 passes and 37651.5 does not.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 ||
          d >= 9.2233720368547758e18)
        return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<IpcDescriptor> decodeIpcDescriptor(std::string_view text) {
  // Parsed into a monotonic arena: the tree is thrown away whole, without a recursive walk.
  json::monotonic_resource arena;
  json::parse_options options;
  options.max_depth = kMaxDescriptorDepth;
  boost::system::error_code ec;
  // The tree borrows its memory from the arena, which therefore has to be declared first and
  // destroyed last.
  json::value root = json::parse(text, ec, &arena, options);
  if (ec || !root.is_object()) return std::nullopt;
  const json::object& object = root.get_object();

  IpcDescriptor descriptor;
  if (const json::value* port = object.if_contains("httpPort"); port && !port->is_null()) {
    descriptor.httpPort = asInteger(*port);
    // A port that is present but no integer voids the whole descriptor, whereas null leaves the
    // field empty and decoding goes on to the token.
    if (!descriptor.httpPort) return std::nullopt;
  }
  if (const json::value* token = object.if_contains("token"); token && !token->is_null()) {
    if (!token->is_string()) return std::nullopt;
    descriptor.token = std::string(token->get_string());
  }
  return descriptor;
}

BridgeEndpoint endpointFromDescriptor(const std::optional<std::string>& text) {
  if (!text) return {};
  auto descriptor = decodeIpcDescriptor(*text);
  if (!descriptor) return {};
  std::int64_t port = descriptor->httpPort.value_or(kDefaultBridgePort);
  // Checked before the narrowing cast, which would wrap 103187 to 37651.
  if (port < 1 || port > 65535) return {};  // the whole descriptor is set aside, token too
  return BridgeEndpoint{static_cast<std::uint16_t>(port), descriptor->token};
}

std::string descriptorPath(const std::string& homeDirectory) {
  std::string path = homeDirectory;
  path.append("/").append(kDataDirectorySubpath).append("/").append(kDescriptorFileName);
  return path;
}

BridgeEndpoint resolveEndpoint(const std::string& homeDirectory) {
  auto text = readWholeFile(descriptorPath(homeDirectory), kMaxDescriptorBytes);
  if (!text) return {};
  return endpointFromDescriptor(std::optional<std::string>(std::move(*text)));
}

}  // namespace plovane::safari
