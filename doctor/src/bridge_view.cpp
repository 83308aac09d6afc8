/*
 * Turns ipc.json into either an endpoint for the Safari bridge or one sentence saying why it gets
 * none. The path comes from the given data directory or the user's home, the text then passes
 * through a row of rules, and the desktop checks take their HTTP port and secret from the result.
 */
#include "bridge_view.h"

#include "plovane/common/file_io.h"
#include "plovane/host/descriptor.h"
#include "plovane/host/diagnosis/host_view.h"
#include "plovane/platform/home_directory.h"
#include "plovane/safari/desktop_exchange.h"

namespace plovane::doctor {

// Rules are tried in order and only the first broken one is returned. Ports 0 and 65536 are turned
// away; 1 and 65535 go on to the token rules.
std::string bridgeDescriptorRejection(const std::string& text) {
  auto decoded = safari::decodeIpcDescriptor(text);
  if (!decoded)
    return "the Safari bridge cannot decode it (not one JSON object, or \"httpPort\" not an integer, or \"token\" not a string)";
  if (!decoded->httpPort) return "no \"httpPort\": the Safari bridge goes to port " + std::to_string(safari::kDefaultBridgePort) + " instead";
  if (*decoded->httpPort < 1 || *decoded->httpPort > 65535)
    return "\"httpPort\" outside 1..65535: the Safari bridge sets the descriptor aside and goes to port " +
           std::to_string(safari::kDefaultBridgePort);
  if (!decoded->token || decoded->token->empty()) return "no \"token\": the Safari bridge sends no secret";
  if (!safari::isValidHeaderValue(*decoded->token)) return "the \"token\" cannot travel in a header (control characters)";
  return {};
}

BridgeView bridgeView(const std::optional<std::string>& dataDir) {
  BridgeView view;
  view.source = dataDir ? "--data-dir" : "home directory of the user database";
  view.path = dataDir ? host::descriptorPath(*dataDir) : safari::descriptorPath(platform::userHomeDirectory());
  view.text = host::diagnosis::readDescriptorForCheck(view.path, safari::kMaxDescriptorBytes);
  if (!*view.text) {
    view.rejection = "the Safari bridge cannot read it (" + view.text->error().message + ")";
    return view;
  }
  view.rejection = bridgeDescriptorRejection(**view.text);
  // Set only when no rule is broken, so an endpoint implies that the text held a non-empty token.
  // A good port without a token leaves it unset.
  if (view.rejection.empty()) view.endpoint = safari::endpointFromDescriptor(**view.text);
  return view;
}

}  // namespace plovane::doctor
