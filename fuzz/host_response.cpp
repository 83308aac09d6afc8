// Desktop responses: decoding never crashes; a decoded body is the raw text of one JSON value,
// and the reply made of it is valid UTF-8 and valid JSON by a strict reading of our own (not the
// host's scanner, which lets bytes that are not UTF-8 through, as the browser does not), whose
// body string decodes back to that text wherever the text is valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plovane/host/ipc_client.h"
#include "plovane/host/json_scanner.h"
#include "plovane/host/reply.h"
#include "plovane/common/utf8.h"
#include "strict_json.h"

namespace {

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = plovane::decodeUtf8(text, i);
    if (!ch.valid) return false;
    i += ch.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = decodeResponse(text);
  if (!response) return 0;
  if (!response->Body.empty() && !isJsonText(response->Body)) std::abort();
  const std::string reply = serializeReply({response->Status, response->Body});
  if (!plovane::testing::isStrictJson(reply)) std::abort();
  std::size_t pos = 0;
  if (!isJsonText(reply) || reply.rfind("{\"body\":\"", 0) != 0) std::abort();
  pos = 8;
  auto body = scanJsonValue(reply, pos);
  if (!body || body->kind != JsonKind::string) std::abort();
  if (isValidUtf8(response->Body) && decodeJsonString(body->raw) != response->Body) std::abort();
  return 0;
}
