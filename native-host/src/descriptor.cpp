/*
 * Loads the port and token needed to reach the desktop application. readDescriptor picks the data
 * directory from the environment, joins the file name, reads the file under a size cap, decodes
 * its JSON and only then checks the values. Nothing is cached here, so each call sees the
 * environment and the file as they are at that moment. cleanPath works on the text of a path alone
 * and never asks the file system.
 */
#include "plovane/host/descriptor.h"

#include <cstdlib>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/common/identifiers.h"
#include "plovane/common/text.h"
#include "plovane/host/json_record.h"

namespace plovane::host {

std::string resolveUserDataDir() {
  if (const char* override = std::getenv("PLOVANE_USER_DATA_DIR")) {
    std::string_view trimmed = trimWhitespace(override);
    // An override that is blank after trimming counts as unset and falls through to HOME; an empty
    // result means that no directory is known.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return cleanPath(std::string(home) + "/" + std::string(kDataDirectorySubpath));
}

// Resolves "." and ".." and drops repeated slashes by text alone: "/a/./b//../c" becomes "/a/c",
// "a/.." becomes "." and "/.." stays "/".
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
      // Only a real name can be cancelled; a ".." that was kept stays, so "../../x" comes out
      // unchanged.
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
  return cleanPath(std::string(dataDir) + "/" + std::string(kDescriptorFileName));
}

Result<ipcDescriptor> decodeDescriptor(std::string_view text) {
  static const JsonField<ipcDescriptor> kFields[] = {
      jsonField("version", &ipcDescriptor::Version),
      jsonField("port", &ipcDescriptor::Port),
      jsonField("httpPort", &ipcDescriptor::HTTPPort),
      jsonField("pid", &ipcDescriptor::PID),
      jsonField("token", &ipcDescriptor::Token),
  };
  ipcDescriptor descriptor;
  if (Status decoded = decodeJsonFields<ipcDescriptor>(text, descriptor, kFields); !decoded) return decoded.error();
  return descriptor;
}

bool isValidDescriptor(const ipcDescriptor& descriptor) {
  // The upper bound lets forwardOnce narrow the port to 16 bits without changing it.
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
