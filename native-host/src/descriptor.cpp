#include "plovane/host/descriptor.h"

#include <cstdlib>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/host/json_record.h"

namespace plovane::host {

namespace {

std::string_view trimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string resolveUserDataDir() {
  if (const char* override = std::getenv("PLOVANE_USER_DATA_DIR")) {
    std::string_view trimmed = trimWhitespace(override);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return cleanPath(std::string(home) + "/Library/Application Support/Plovane");
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string descriptorPath(std::string_view dataDir) {
  return cleanPath(std::string(dataDir) + "/ipc.json");
}

Result<ipcDescriptor> decodeDescriptor(std::string_view text) {
  ipcDescriptor descriptor;
  Status decoded = decodeJsonRecord(text, [&](std::string_view key, const JsonToken& value) {
    switch (matchJsonField(key, {"version", "port", "httpPort", "pid", "token"})) {
      case 0: return assignJsonInteger(value, descriptor.Version);
      case 1: return assignJsonInteger(value, descriptor.Port);
      case 2: return assignJsonInteger(value, descriptor.HTTPPort);
      case 3: return assignJsonInteger(value, descriptor.PID);
      case 4: return assignJsonString(value, descriptor.Token);
      default: return true;
    }
  });
  if (!decoded) return decoded.error();
  return descriptor;
}

bool isValidDescriptor(const ipcDescriptor& descriptor) {
  return descriptor.Port >= 1 && descriptor.Port <= 65535 && !descriptor.Token.empty();
}

Result<ipcDescriptor> readDescriptor() {
  const std::string dataDir = resolveUserDataDir();
  if (dataDir.empty()) return Error::fixed(kNoDataDirectoryMessage, ErrorKind::notFound);
  auto text = readWholeFile(descriptorPath(dataDir), kMaxDescriptorBytes);
  if (!text) return text.error();
  auto descriptor = decodeDescriptor(*text);
  if (!descriptor) return descriptor.error();
  if (!isValidDescriptor(*descriptor)) return Error::fixed(kInvalidDescriptorMessage, ErrorKind::invalid);
  return descriptor;
}

}  // namespace plovane::host
