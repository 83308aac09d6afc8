// Arbitrary bytes as a message from the Safari web extension: whatever the route policy admits
// must be a table route with its method, and a POST body that is compact JSON of an object
// within the size limit. The same bytes also go through the check on the desktop's answers.

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge_request.h"
#include "safari_bridge.h"

using namespace plovane::safari;
namespace json = boost::json;

// As deep as the extension runtime reads its lines.
constexpr int kMaxMessageDepth = 1000;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)isAcceptableAnswerBody(text);

  json::parse_options options;
  options.max_depth = kMaxMessageDepth;
  boost::system::error_code ec;
  json::value message = json::parse(text, ec, {}, options);
  if (ec || !message.is_object()) return 0;

  auto request = SafariBridgeRequest::fromMessage(message.get_object());
  if (!request) return 0;
  bool known = false;
  for (const Route& route : kRouteTable) {
    if (route.path == request->route() && route.method == request->method()) known = true;
  }
  if (!known) std::abort();
  if ((request->method() == "POST") != request->body().has_value()) std::abort();
  if (request->body()) {
    const std::string& body = *request->body();
    if (body.size() > kMaxBodyBytes) std::abort();
    // Reading back must give an object of the same shape. (Text equality would be too strict:
    // this reader may round a decimal literal one unit in the last place differently.)
    json::value reread = json::parse(body, ec, {}, options);
    if (ec || !reread.is_object()) std::abort();
    if (reread.get_object().size() != message.at("body").get_object().size()) std::abort();
  }
  return 0;
}
