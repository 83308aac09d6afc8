// Extension messages, checked against a strict JSON parser (Boost.JSON) as an independent
// oracle. On messages with ASCII keys that the strict parser reads (valid UTF-8, nothing
// after the value): the host accepts exactly those that are an object or null whose known
// members have their types; what it accepts it forwards as an envelope that the strict parser
// reads, with the route, method and identifier of the last member of each name and a body
// equal, value for value, to the message's. Any text written as a reply body is JSON that the
// strict parser reads, and its body is the text itself when that is ASCII. Every reply, and the
// envelope of every message that the host accepts, is valid UTF-8 and valid JSON by the strict
// reading of strict_json.h (the envelope where the message is valid UTF-8: the body's bytes pass
// through as the extension sent them).

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/host/descriptor.h"
#include "plovane/host/json_record.h"
#include "plovane/host/reply.h"
#include "plovane/host/request.h"
#include "strict_json.h"

namespace json = boost::json;

namespace {

std::optional<json::value> strictParse(std::string_view text) {
  json::parse_options options;
  options.max_depth = 100000;
  boost::system::error_code error;
  json::value value = json::parse(text, error, {}, options);
  if (error) return std::nullopt;
  return value;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The number of members the host's reader walks through (duplicates included, which the
// strict parser folds into one); nothing when it reads no object.
std::optional<std::size_t> memberCount(std::string_view text) {
  std::size_t count = 0;
  const auto counted = plovane::host::decodeJsonRecord(text, [&](std::string_view, const plovane::host::JsonToken&) {
    ++count;
    return true;
  });
  if (!counted) return std::nullopt;
  return count;
}

// What a message means by the decoding rules, worked out from the strict parser's reading.
struct Meaning {
  bool accepted = true;
  std::string id, route, method;
  std::optional<json::value> body;
};

std::optional<Meaning> meaningOf(const json::value& message) {
  Meaning meaning;
  if (message.is_null()) return meaning;
  if (!message.is_object()) {
    meaning.accepted = false;
    return meaning;
  }
  std::string seen = "|";
  for (const auto& member : message.as_object()) {
    if (!isAscii(member.key())) return std::nullopt;  // Unicode folding: left to the unit tests
    const std::string key = lowerAscii(member.key());
    // Keys that differ only in letter case fill one field, in an order the strict parser's
    // object does not keep.
    if (seen.find("|" + key + "|") != std::string::npos) return std::nullopt;
    seen += key + "|";
    const json::value& value = member.value();
    const auto text = [&](std::string& field) {
      if (value.is_null()) field.clear();
      else if (value.is_string()) field = std::string(value.as_string());
      else meaning.accepted = false;
    };
    if (key == "id") text(meaning.id);
    else if (key == "route") text(meaning.route);
    else if (key == "method") text(meaning.method);
    else if (key == "body") meaning.body = value;
    else if (key == "chunkid" || key == "chunkdata") {
      if (!value.is_null() && !value.is_string()) meaning.accepted = false;
    } else if (key == "launchapp") {
      if (!value.is_null() && !value.is_bool()) meaning.accepted = false;
    } else if (key == "part" || key == "totalparts") {
      if (!value.is_null() && !value.is_int64()) meaning.accepted = false;
    }
  }
  return meaning;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = decodeNativeRequest(text);
  const auto strict = strictParse(text);
  // Accepted what is no JSON (the host reads lone surrogate escapes, which the strict parser
  // refuses, so texts with escapes are left out).
  if (request && !strict && isAscii(text) && text.find("\\u") == std::string_view::npos) std::abort();
  const bool duplicateKeys = strict && strict->is_object() && memberCount(text) != strict->as_object().size();
  if (strict && !duplicateKeys) {
    if (const auto meaning = meaningOf(*strict)) {
      if (meaning->accepted != request.ok()) std::abort();
      if (request) {
        const auto envelope = strictParse(serializeEnvelope(buildEnvelope(*request, "t", "abcdefghijklmnopabcdefghijklmnop")));
        if (!envelope || !envelope->is_object()) std::abort();
        const json::object& sent = envelope->as_object();
        if (sent.at("route") != json::value(meaning->route)) std::abort();
        if (sent.at("method") != json::value(meaning->method.empty() ? "POST" : meaning->method)) std::abort();
        if (meaning->id.empty() ? sent.contains("id") : sent.at("id") != json::value(meaning->id)) std::abort();
        if (meaning->body ? !sent.contains("body") || sent.at("body") != *meaning->body : sent.contains("body"))
          std::abort();
      }
    }
  }
  if (request) {
    const std::string envelope = serializeEnvelope(buildEnvelope(*request, "t", "abcdefghijklmnopabcdefghijklmnop"));
    if (!plovane::testing::isJsonGrammar(envelope)) std::abort();
    if (plovane::testing::isStrictUtf8(text) && !plovane::testing::isStrictJson(envelope)) std::abort();
  }
  const std::string replyText = serializeReply({400, std::string(text)});
  if (!plovane::testing::isStrictJson(replyText)) std::abort();
  const auto reply = strictParse(replyText);
  if (!reply || !reply->is_object()) std::abort();
  if (isAscii(text) && reply->as_object().at("body") != json::value(std::string(text))) std::abort();
  (void)decodeDescriptor(text);
  return 0;
}
