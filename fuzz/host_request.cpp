// Extension messages: decoding never crashes, and whatever decodes is forwarded as valid JSON;
// any text as a reply body is written as a valid JSON string.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plovane/host/descriptor.h"
#include "plovane/host/json_scanner.h"
#include "plovane/host/reply.h"
#include "plovane/host/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = decodeNativeRequest(text)) {
    const std::string envelope = serializeEnvelope(buildEnvelope(*request, "t", "abcdefghijklmnopabcdefghijklmnop"));
    if (!isJsonText(envelope)) std::abort();
    // A message that decodes is valid JSON, and its body survives compaction as valid JSON.
    if (!isJsonText(text)) std::abort();
  }
  if (!isJsonText(serializeReply({400, std::string(text)}))) std::abort();
  (void)decodeDescriptor(text);
  return 0;
}
