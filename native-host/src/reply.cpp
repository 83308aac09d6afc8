/*
 * Turns a reply record into the JSON text sent to the browser, and supplies the fixed error
 * replies both as records and as finished text. The body travels as a JSON string, so a body that
 * is JSON itself has its quotes escaped.
 */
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

// Points at literals, so it needs no memory. Each text equals what serializeReply makes of the
// matching record below; change both together.
std::string_view fixedReplyPayload(FixedReply which) {
  switch (which) {
    case FixedReply::invalidJson: return R"({"body":"{\"ok\":false,\"error\":\"invalid-json\"}","status":400})";
    case FixedReply::unavailable: return R"({"body":"{\"ok\":false,\"error\":\"unavailable\"}","status":503})";
    case FixedReply::tooLarge: return R"({"body":"{\"ok\":false,\"error\":\"too-large\"}","status":413})";
    case FixedReply::readError: return R"({"body":"{\"ok\":false,\"error\":\"read-error\"}","status":400})";
  }
  return {};
}

replyRecord invalidJsonReply() { return {400, R"({"ok":false,"error":"invalid-json"})"}; }
replyRecord unavailableReply() { return {503, R"({"ok":false,"error":"unavailable"})"}; }
replyRecord tooLargeReply() { return {413, R"({"ok":false,"error":"too-large"})"}; }
replyRecord readErrorReply() { return {400, R"({"ok":false,"error":"read-error"})"}; }

}  // namespace plovane::host
