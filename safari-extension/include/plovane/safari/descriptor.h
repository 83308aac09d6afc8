#pragma once
// Where the desktop application's HTTP bridge listens, as the bridge learns it from ipc.json.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovane::safari {

// A real descriptor is under 200 bytes; a larger file counts as unreadable.
inline constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;
// The JSON reader recurses once per level. A real descriptor is flat; members it does not read
// may nest (the reader's default of 32 would refuse them), but not past what a small stack holds.
inline constexpr int kMaxDescriptorDepth = 512;
// Where the bridge goes when the descriptor is missing, unusable or names no usable port.
inline constexpr std::uint16_t kDefaultBridgePort = 37651;

// The bridge's view of ipc.json: only these two keys are read; null counts as absent.
struct IpcDescriptor {
  std::optional<std::int64_t> httpPort;
  std::optional<std::string> token;
};

// Decodes descriptor text: nothing when it is not one JSON object, or when "httpPort" is not an
// integer or "token" not a text.
std::optional<IpcDescriptor> decodeIpcDescriptor(std::string_view text);

struct BridgeEndpoint {
  std::uint16_t port = kDefaultBridgePort;
  std::optional<std::string> token;
  bool operator==(const BridgeEndpoint&) const = default;
};

// The endpoint for the descriptor text (nothing when the file could not be read): port 37651
// and no token for an unreadable or undecodable file or a port outside 1..65535; port 37651
// with the file's token when the file names no port.
BridgeEndpoint endpointFromDescriptor(const std::optional<std::string>& text);

// The descriptor's path: <home>/Library/Application Support/Plovane/ipc.json, joined as plain
// text (no variable or setting moves it).
std::string descriptorPath(const std::string& homeDirectory);

// Reads the descriptor afresh and resolves the endpoint.
BridgeEndpoint resolveEndpoint(const std::string& homeDirectory);

}  // namespace plovane::safari
