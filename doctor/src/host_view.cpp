/*
 * Follows the host's steps to ipc.json and records where they stop. hostView picks the directory,
 * reads the file with the host's size limit and passes the text to hostDescriptorRejection. Each
 * stop leaves its reason in rejection, and an empty rejection goes with a filled descriptor.
 */
#include "host_view.h"

#include <cstdlib>

#include "plovane/common/file_io.h"
#include "plovane/common/text.h"

namespace plovane::doctor {

namespace {

std::string hostSource() {
  // A value of only whitespace counts as unset, so the source is then HOME.
  if (const char* override = std::getenv("PLOVANE_USER_DATA_DIR"); override && !trimWhitespace(override).empty())
    return "PLOVANE_USER_DATA_DIR";
  return "HOME";
}

}  // namespace

std::string hostDescriptorRejection(const std::string& text) {
  auto decoded = host::decodeDescriptor(text);
  if (!decoded) return "the host cannot decode it (" + decoded.error().message + ")";
  if (decoded->Port < 1 || decoded->Port > 65535) return "the host needs \"port\" between 1 and 65535";
  if (decoded->Token.empty()) return "the host needs a non-empty \"token\"";
  return {};
}

HostView hostView(const std::optional<std::string>& dataDir) {
  HostView view;
  const std::string directory = dataDir ? *dataDir : host::resolveUserDataDir();
  view.source = dataDir ? "--data-dir" : hostSource();
  if (directory.empty()) {
    view.rejection = host::kNoDataDirectoryMessage;
    return view;
  }
  view.path = host::descriptorPath(directory);
  view.text = readWholeFile(view.path, host::kMaxDescriptorBytes);
  // The optional was filled just above; what is tested here is the Result inside it, which tells
  // whether the read worked.
  if (!*view.text) {
    view.rejection = "the host cannot read it (" + view.text->error().message + ")";
    return view;
  }
  view.rejection = hostDescriptorRejection(**view.text);
  if (view.rejection.empty()) view.descriptor = *host::decodeDescriptor(**view.text);
  return view;
}

}  // namespace plovane::doctor
