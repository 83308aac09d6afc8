#include "safari_bridge.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>

#include "descriptor.h"
#include "loopback_exchange.h"

namespace plovane::safari {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

Error unavailable() { return bridgeFailure(SafariBridgeError::unavailable); }

// A failure of the connection itself, passed on as the transport's own error.
Error transportError(const boost::system::error_code& ec) { return Error::system(std::error_code(ec)); }

// Parse errors mean the peer did not answer in HTTP; a body over the limit is refused too.
// A stream that ends before a whole response is a transport failure.
bool isTransportFailure(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// A route as it may follow "http://127.0.0.1:<port>": an absolute path of visible characters.
bool isValidTarget(std::string_view route) {
  if (route.empty() || route.front() != '/') return false;
  return std::all_of(route.begin(), route.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
}

// 1xx but 101: 101 switches protocols, which this client never asks for, so it is no interim
// answer but an unusable final one.
bool isInterimStatus(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Bytes read in one go; what the parser holds back stays within the part limits, so the
// buffer never holds more than the largest of them and one read.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kMaxBufferedBytes = kMaxAnswerHeadBytes + kReadBytes;

// What the parser holds back while it waits for more, against the limit of the part it is in.
bool isWithinPartLimits(bool headerDone, bool chunked, std::string_view held) {
  if (!headerDone) {
    // The parser keeps the whole head until its blank line; its own limit is the head's.
    if (held.size() > kMaxStatusLineBytes && held.substr(0, kMaxStatusLineBytes).find('\n') == std::string_view::npos)
      return false;
    return held.size() <= kMaxAnswerHeadBytes;
  }
  if (!chunked) return true;  // body bytes are taken as they arrive, up to the body limit
  // Between chunks the parser holds the end of the previous chunk's data (CRLF) and the next
  // chunk-size line; after the last chunk, its line and then the trailer fields.
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const std::size_t lineEnd = held.find('\n');
  if (lineEnd == std::string_view::npos) return held.size() <= kMaxChunkLineBytes;
  return lineEnd < kMaxChunkLineBytes && held.size() - (lineEnd + 1) <= kMaxTrailerBytes;
}

// The request as it goes on the wire, so that it leaves in one send.
std::string wireForm(const http::request<http::string_body>& message) {
  http::serializer<true, http::string_body> serializer(message);
  std::string wire;
  boost::system::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

}  // namespace

bool isValidHeaderValue(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool isAcceptableAnswerBody(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return false;
  // The reader refuses text that is not well-formed UTF-8 (stray bytes, overlong forms,
  // surrogates), so a successful parse also settles the encoding.
  json::monotonic_resource arena;  // thrown away whole, no recursive tear-down
  json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  boost::system::error_code ec;
  json::value root = json::parse(body, ec, &arena, options);
  return !ec && root.is_object();
}

std::unique_ptr<Bridge> SafariBridgeFactory::makeBridge() {
  return std::make_unique<SafariBridge>(SessionConfiguration{}, homeDirectory_);
}

SafariBridge::SafariBridge(SessionConfiguration configuration, std::string homeDirectory)
    : configuration_(configuration), homeDirectory_(std::move(homeDirectory)) {}

asio::awaitable<Result<ReplyRecord>> SafariBridge::send(const SafariBridgeRequest& request) {
  if (invalidated_) co_return unavailable();
  const BridgeEndpoint endpoint = resolveEndpoint(homeDirectory_);
  if (!isValidTarget(request.route())) co_return unavailable();
  // A token that cannot stand in a header would change the request's shape: refuse it.
  if (endpoint.token && !isValidHeaderValue(*endpoint.token)) co_return unavailable();

  http::request<http::string_body> message{http::string_to_verb(request.method()), request.route(), 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port));
  message.set(http::field::content_type, kContentType);
  message.set(kExtensionHeader, clientID);
  message.set(kRequestHeader, kRequestHeaderValue);
  if (endpoint.token && !endpoint.token->empty()) message.set(kSecretHeader, *endpoint.token);
  if (request.body()) message.body() = *request.body();
  message.prepare_payload();

  const auto deadline = SteadyClock::now() + configuration_.timeoutIntervalForResource;
  // Every wait for the peer ends after the data limit, and none reaches past the deadline.
  auto nextLimit = [&] {
    return std::min<SteadyClock::time_point>(SteadyClock::now() + configuration_.timeoutIntervalForRequest, deadline);
  };

  LoopbackExchange exchange(co_await asio::this_coro::executor);
  exchange.limitWaitsTo(nextLimit());
  if (auto connectError = exchange.connect(endpoint.port)) co_return transportError(connectError);

  exchange.limitWaitsTo(nextLimit());
  if (auto writeError = co_await exchange.sendAll(wireForm(message))) co_return transportError(writeError);

  // Interim answers (100 Continue, 103 Early Hints, ...) come before the final one and are
  // skipped, each read by a parser of its own from where the previous one stopped.
  std::optional<http::response_parser<http::string_body>> parser;
  beast::flat_buffer buffer(kMaxBufferedBytes);
  for (int skipped = 0;; ++skipped) {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes));
    parser->body_limit(kMaxBodyBytes);  // refused while reading: never more is kept
    boost::system::error_code parseError;
    while (!parser->is_done()) {
      // Hand the parser what has arrived; it keeps the body, the buffer only the unread rest.
      while (buffer.size() > 0 && !parser->is_done()) {
        std::size_t used = parser->put(buffer.data(), parseError);
        buffer.consume(used);
        if (parseError == http::error::need_more) {
          parseError = {};
          break;
        }
        if (parseError) break;
        if (used == 0) break;
      }
      if (parseError || parser->is_done()) break;
      const auto held = buffer.cdata();
      if (!isWithinPartLimits(parser->is_header_done(), parser->chunked(),
                              std::string_view(static_cast<const char*>(held.data()), held.size())))
        co_return unavailable();

      exchange.limitWaitsTo(nextLimit());
      auto [readError, received] = co_await exchange.receiveSome(buffer.prepare(kReadBytes));
      if (readError == asio::error::eof) {
        // Closed before any answer: the connection failed. Closed mid-answer: the parser
        // decides whether the end of the stream ends the body.
        if (!parser->got_some()) co_return transportError(readError);
        parser->put_eof(parseError);
        break;
      }
      if (readError) co_return transportError(readError);
      buffer.commit(received);
    }
    if (parseError) {
      if (isTransportFailure(parseError)) co_return transportError(parseError);
      co_return unavailable();
    }
    if (!parser->is_done()) co_return transportError(http::error::partial_message);
    if (!isInterimStatus(parser->get().result_int())) break;
    if (skipped == kMaxInterimAnswers) co_return unavailable();
  }

  exchange.close();  // the answer is whole: nothing more is read or sent

  auto& response = parser->get();
  if (!isAcceptableAnswerBody(response.body())) co_return unavailable();
  co_return ReplyRecord{static_cast<std::int64_t>(response.result_int()), std::move(response.body())};
}

}  // namespace plovane::safari
