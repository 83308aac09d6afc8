#include "http_probe.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>

#include "net.h"
#include "plovane/common/utf8.h"
#include "safari_bridge.h"

namespace plovane::doctor {

namespace http = boost::beast::http;

namespace {

// The bridge gives up on an attempt after 5 s in all.
constexpr auto kWholeAttempt = std::chrono::milliseconds(5000);
constexpr auto kConnectLimit = std::chrono::milliseconds(1500);
// The bridge reads at most 1 MiB of body; a little more is read here to tell "over" from "at".
constexpr std::size_t kReadLimit = 1024 * 1024 + 256 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

std::string requestText(std::string_view target, const std::vector<std::string>& secrets) {
  std::string text = "GET ";
  text.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  text.append("Content-Type: application/json\r\n");
  text.append("X-Plovane-Extension: ").append(safari::SafariBridge::clientID).append("\r\n");
  text.append("X-Plovane-Request: 1\r\n");
  for (const auto& secret : secrets) text.append("X-Plovane-Bridge-Secret: ").append(secret).append("\r\n");
  text.append("Connection: close\r\n\r\n");
  return text;
}

// Parses a whole response; false when the bytes are not one.
bool parseResponse(std::string_view bytes, bool closed, HttpOutcome& outcome) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kReadLimit);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return false;
    used += n;
    if (n == 0) break;
  }
  if (!parser.is_done() && closed) {
    parser.put_eof(ec);
    if (ec) return false;
  }
  if (!parser.is_done()) return false;
  outcome.status = static_cast<int>(parser.get().result_int());
  outcome.body = std::move(parser.get().body());
  return true;
}

}  // namespace

HttpOutcome httpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& secrets) {
  HttpOutcome outcome;
  const auto started = SteadyClock::now();
  auto connected = connectWithin(loopbackAddress(port), kConnectLimit);
  if (!connected) {
    outcome.end = connected.error().is(ErrorKind::refused) ? HttpEnd::refused : HttpEnd::noConnection;
    outcome.detail = connected.error().message;
    return outcome;
  }
  const UniqueFd fd = std::move(*connected);
  const auto deadline = started + kWholeAttempt;
  if (Status sent = sendAll(fd.get(), requestText(target, secrets), deadline); !sent) {
    outcome.end = sent.error().is(ErrorKind::timedOut) ? HttpEnd::timedOut : HttpEnd::closedUnanswered;
    outcome.detail = sent.error().message;
    return outcome;
  }
  std::string bytes;
  const Status received = receiveUntilClosed(fd.get(), bytes, kReadLimit, deadline);
  if (!received && received.error().is(ErrorKind::tooLarge)) {
    outcome.end = HttpEnd::tooLong;
    return outcome;
  }
  if (parseResponse(bytes, received.ok(), outcome)) {
    outcome.end = outcome.body.size() > kMaxBodyBytes ? HttpEnd::tooLong : HttpEnd::answered;
    return outcome;
  }
  if (!received && received.error().is(ErrorKind::timedOut)) {
    outcome.end = HttpEnd::timedOut;
  } else {
    outcome.end = HttpEnd::closedUnanswered;
    outcome.detail = received ? "not a complete HTTP response" : received.error().message;
  }
  return outcome;
}

std::string bridgeRejection(const HttpOutcome& outcome) {
  switch (outcome.end) {
    case HttpEnd::answered:
      break;
    case HttpEnd::tooLong:
      return "a body over 1048576 bytes";
    default:
      return describe(outcome);
  }
  if (safari::isAcceptableAnswerBody(outcome.body)) return {};
  if (outcome.body.empty()) return "an empty body";
  if (!isValidUtf8(outcome.body)) return "a body that is not UTF-8";
  const auto first = outcome.body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && outcome.body[first] == '[') return "a JSON array body (the bridge takes objects only)";
  return "a body that is not a JSON object";
}

std::string describe(const HttpOutcome& outcome) {
  switch (outcome.end) {
    case HttpEnd::answered:
      return "status " + std::to_string(outcome.status) + ", " + std::to_string(outcome.body.size()) + "-byte body";
    case HttpEnd::refused:
      return "connection refused";
    case HttpEnd::noConnection:
      return "no connection (" + outcome.detail + ")";
    case HttpEnd::timedOut:
      return "no complete answer within 5 s";
    case HttpEnd::closedUnanswered:
      return "closed without a complete HTTP answer";
    case HttpEnd::tooLong:
      return "a body over 1048576 bytes";
  }
  return {};
}

}  // namespace plovane::doctor
