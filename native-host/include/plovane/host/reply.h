#pragma once
// The reply record: the one answer the host gives the browser extension for each message.

#include <cstdint>
#include <string>
#include <string_view>

namespace plovane::host {

struct replyRecord {
  std::int64_t Status = 0;  // an HTTP-like code, or the desktop application's own status
  std::string Body;         // JSON text for the extension to parse
};

// Compact JSON, members in the order body, status: {"body":"...","status":400}.
std::string serializeReply(const replyRecord& reply);

// The fixed replies.
replyRecord invalidJsonReply();  // 400 {"ok":false,"error":"invalid-json"}
replyRecord unavailableReply();  // 503 {"ok":false,"error":"unavailable"}
replyRecord tooLargeReply();     // 413 {"ok":false,"error":"too-large"}
replyRecord readErrorReply();    // 400 {"ok":false,"error":"read-error"}

// The fixed replies' serialised payloads, kept ready so that they can be written when there is
// no memory left to build anything.
enum class FixedReply { invalidJson, unavailable, tooLarge, readError };
std::string_view fixedReplyPayload(FixedReply which);

// The body given for a desktop answer that had none.
inline constexpr const char* kEmptyAnswerBody = R"({"ok":true})";

}  // namespace plovane::host
