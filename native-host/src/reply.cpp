#include "plovane/host/reply.h"

#include <charconv>

#include "plovane/host/json_writer.h"

namespace plovane::host {

std::string serializeReply(const replyRecord& reply) {
  std::string out;
  out.reserve(reply.Body.size() + 32);
  out.append(R"({"body":)");
  appendJsonString(out, reply.Body);
  out.append(R"(,"status":)");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, reply.Status);
  out.append(digits, end);
  out.push_back('}');
  return out;
}

replyRecord invalidJsonReply() { return {400, R"({"ok":false,"error":"invalid-json"})"}; }
replyRecord unavailableReply() { return {503, R"({"ok":false,"error":"unavailable"})"}; }
replyRecord tooLargeReply() { return {413, R"({"ok":false,"error":"too-large"})"}; }
replyRecord readErrorReply() { return {400, R"({"ok":false,"error":"read-error"})"}; }

}  // namespace plovane::host
