#include "safari_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
#include <cctype>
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

// A status line longer than its limit, at the start of `held` (the answer's first bytes).
bool isStatusLineTooLong(std::string_view held) {
  return held.size() > kMaxStatusLineBytes && held.substr(0, kMaxStatusLineBytes).find('\n') == std::string_view::npos;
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

  DesktopRequest desktopRequest{request.method(), request.route(), request.body(), {}};
  if (endpoint.token && !endpoint.token->empty()) desktopRequest.secrets.push_back(*endpoint.token);
  DesktopAnswer answer = co_await exchangeWithDesktop(endpoint.port, desktopRequest, configuration_);
  switch (answer.end) {
    case DesktopAnswer::End::answered:
      co_return ReplyRecord{answer.status, std::move(answer.body)};
    case DesktopAnswer::End::unusable:
      co_return unavailable();
    case DesktopAnswer::End::transport:
      break;
  }
  co_return transportError(answer.transportError);
}

bool DesktopAnswer::timedOut() const {
  return end == End::transport && transportError == boost::system::error_code(beast::error::timeout);
}

asio::awaitable<DesktopAnswer> exchangeWithDesktop(std::uint16_t port, const DesktopRequest& request,
                                                   SessionConfiguration configuration) {
  auto transport = [](boost::system::error_code ec) {
    DesktopAnswer answer;
    answer.transportError = ec;
    return answer;
  };
  auto unusable = [](std::string rule) {
    DesktopAnswer answer;
    answer.end = DesktopAnswer::End::unusable;
    answer.refusal = std::move(rule);
    return answer;
  };

  http::request<http::string_body> message{http::string_to_verb(request.method), request.route, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(http::field::content_type, kContentType);
  message.set(kExtensionHeader, SafariBridge::clientID);
  message.set(kRequestHeader, kRequestHeaderValue);
  for (const std::string& secret : request.secrets) message.insert(kSecretHeader, secret);
  if (request.body) message.body() = *request.body;
  message.prepare_payload();

  const auto deadline = SteadyClock::now() + configuration.timeoutIntervalForResource;
  // Every wait for the peer ends after the data limit, and none reaches past the deadline.
  auto nextLimit = [&] {
    return std::min<SteadyClock::time_point>(SteadyClock::now() + configuration.timeoutIntervalForRequest, deadline);
  };

  LoopbackExchange exchange(co_await asio::this_coro::executor);
  exchange.limitWaitsTo(nextLimit());
  if (auto connectError = exchange.connect(port)) co_return transport(connectError);

  exchange.limitWaitsTo(nextLimit());
  if (auto writeError = co_await exchange.sendAll(wireForm(message))) co_return transport(writeError);

  // Interim answers (100 Continue, 103 Early Hints, ...) come before the final one and are
  // skipped, each read by a parser of its own from where the previous one stopped.
  std::optional<http::response_parser<http::string_body>> parser;
  beast::flat_buffer buffer(kMaxBufferedBytes);
  // Where the bytes handed to the parser begin. A chunk-size line is whole in them when the
  // parser reports it: its size digits stand right before its extensions, so its length is
  // known however the line arrived.
  const char* handedFrom = nullptr;
  bool chunkLineTooLong = false;
  auto onChunkHeader = [&](std::uint64_t, beast::string_view extensions, boost::system::error_code& ec) {
    const char* lineStart = extensions.data();
    while (lineStart > handedFrom && std::isxdigit(static_cast<unsigned char>(lineStart[-1]))) --lineStart;
    const auto line = static_cast<std::size_t>(extensions.data() + extensions.size() - lineStart);
    // The line with its CRLF, as the held-bytes check counts it.
    if (line + 2 > kMaxChunkLineBytes) {
      chunkLineTooLong = true;
      ec = http::error::bad_chunk;
    }
  };
  for (int skipped = 0;; ++skipped) {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes));
    parser->body_limit(kMaxBodyBytes);  // refused while reading: never more is kept
    parser->on_chunk_header(onChunkHeader);
    boost::system::error_code parseError;
    while (!parser->is_done()) {
      // Hand the parser what has arrived; it keeps the body, the buffer only the unread rest.
      while (buffer.size() > 0 && !parser->is_done()) {
        const auto held = buffer.cdata();
        handedFrom = static_cast<const char*>(held.data());
        // A status line arriving whole with the rest of the head is held to its limit too.
        if (!parser->is_header_done() && isStatusLineTooLong(std::string_view(handedFrom, held.size())))
          co_return unusable("a status line over " + std::to_string(kMaxStatusLineBytes) + " bytes");
        std::size_t used = parser->put(buffer.data(), parseError);
        buffer.consume(used);
        if (parseError == http::error::need_more) {
          parseError = {};
          break;
        }
        if (parseError) break;
        if (used == 0) break;
      }
      if (chunkLineTooLong) co_return unusable("a chunk-size line over " + std::to_string(kMaxChunkLineBytes) + " bytes");
      if (parseError || parser->is_done()) break;
      const auto held = buffer.cdata();
      if (!isWithinPartLimits(parser->is_header_done(), parser->chunked(),
                              std::string_view(static_cast<const char*>(held.data()), held.size())))
        co_return unusable("a part of the answer over its limit (status line " + std::to_string(kMaxStatusLineBytes) +
                           " bytes, head " + std::to_string(kMaxAnswerHeadBytes) + ", chunk-size line " +
                           std::to_string(kMaxChunkLineBytes) + ", trailer " + std::to_string(kMaxTrailerBytes) + ")");

      exchange.limitWaitsTo(nextLimit());
      auto [readError, received] = co_await exchange.receiveSome(buffer.prepare(kReadBytes));
      if (readError == asio::error::eof) {
        // Closed before any answer: the connection failed. Closed mid-answer: the parser
        // decides whether the end of the stream ends the body.
        if (!parser->got_some()) co_return transport(readError);
        parser->put_eof(parseError);
        break;
      }
      if (readError) co_return transport(readError);
      buffer.commit(received);
    }
    if (parseError) {
      if (isTransportFailure(parseError)) co_return transport(parseError);
      if (parseError == http::error::body_limit) co_return unusable("a body over " + std::to_string(kMaxBodyBytes) + " bytes");
      if (parseError == http::error::header_limit) co_return unusable("a head over " + std::to_string(kMaxAnswerHeadBytes) + " bytes");
      co_return unusable("an answer that is not HTTP");
    }
    if (!parser->is_done()) co_return transport(http::error::partial_message);
    if (!isInterimStatus(parser->get().result_int())) break;
    if (skipped == kMaxInterimAnswers) co_return unusable("more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers");
  }

  exchange.close();  // the answer is whole: nothing more is read or sent

  auto& response = parser->get();
  if (!isAcceptableAnswerBody(response.body()))
    co_return unusable("a body that is not a JSON object (UTF-8, at most " + std::to_string(kMaxBodyBytes) +
                       " bytes, nested at most " + std::to_string(kMaxAnswerDepth) + " levels)");
  DesktopAnswer answer;
  answer.end = DesktopAnswer::End::answered;
  answer.status = static_cast<std::int64_t>(response.result_int());
  answer.body = std::move(response.body());
  co_return answer;
}

DesktopAnswer exchangeWithDesktopNow(std::uint16_t port, const DesktopRequest& request,
                                     SessionConfiguration configuration) {
  asio::io_context loop;
  std::optional<DesktopAnswer> answer;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { answer = co_await exchangeWithDesktop(port, request, configuration); },
      asio::detached);
  loop.run();
  return answer ? std::move(*answer) : DesktopAnswer{};
}

}  // namespace plovane::safari
