// The HTTP side: HTTP/1.1 on loopback, the five bridge routes and the secret header.
// Beast does the HTTP parsing and writing, so no hand-written parser sits on this side.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

#include "standin.h"

namespace plovane::standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSecretHeader = "X-Plovane-Bridge-Secret";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Route {
  std::string_view target;
  http::verb method;
};
// Targets are compared whole and each one admits a single method, so a new route needs its entry
// here as well as its answer in answerNormally.
constexpr Route kRoutes[] = {{"/version", http::verb::get},
                             {"/extension/status", http::verb::get},
                             {"/capture", http::verb::post},
                             {"/video/lookup", http::verb::post},
                             {"/open", http::verb::post}};

Response reply(http::status status, std::string body,
               std::string_view contentType = "application/json") {
  // 11 is Beast's number for HTTP/1.1. No Content-Length is set here: serveHttp calls
  // prepare_payload once the body is final.
  Response response{status, 11};
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  return response;
}

Response replyJson(http::status status, const json::object& body) {
  return reply(status, json::serialize(body));
}

// A JSON object of exactly `size` bytes (size >= 20).
std::string paddedObject(std::size_t size) {
  std::string text = "{\"ok\":true,\"pad\":\"";
  // The text before and after the padding takes 18 + 2 = 20 bytes, so size 1048577 gets 1048557
  // x's. A size below 20 would wrap the unsigned subtraction.
  text.append(size - 20, 'x');
  text.append("\"}");
  return text;
}

// Exactly one secret header, equal to the token.
bool carriesTheSecret(const Request& request, const State& state) {
  // Field names match without regard to case. Two secret headers are refused even if both hold the
  // token, and the count is tested first so that the iterator is dereferenced only when a field
  // exists.
  auto secrets = request.equal_range(kSecretHeader);
  return std::distance(secrets.first, secrets.second) == 1 && secrets.first->value() == state.token;
}

// The order of the checks decides which error wins: secret, Host, target, method, then body. A
// request without the secret therefore gets 401 even for an unknown target.
Response answerNormally(const Request& request, const State& state) {
  if (state.options.secretCheck && !carriesTheSecret(request, state))
    return replyJson(http::status::unauthorized, {{"ok", false}, {"error", "unauthorized"}});
  if (state.options.misbehaviour == Misbehaviour::httpNeedsPortInHost &&
      request[http::field::host] != "127.0.0.1:" + std::to_string(state.httpPort))
    return replyJson(http::status::bad_request, {{"ok", false}, {"error", "bad-host"}});
  const Route* route = nullptr;
  // The target is compared with its query string included, so "/version?x=1" matches nothing and
  // ends as 404.
  for (const Route& candidate : kRoutes)
    if (request.target() == candidate.target) route = &candidate;
  if (!route) return replyJson(http::status::not_found, {{"ok", false}, {"error", "not-found"}});
  if (request.method() != route->method) {
    Response response =
        replyJson(http::status::method_not_allowed, {{"ok", false}, {"error", "method-not-allowed"}});
    // Names the one method the route takes: a POST to /version gets 405 with "Allow: GET".
    response.set(http::field::allow, http::to_string(route->method));
    return response;
  }
  // These two faults replace the body only after the checks above, so a refused request still gets
  // its ordinary error.
  if (state.options.misbehaviour == Misbehaviour::arrayBody) return reply(http::status::ok, "[1,2]");
  if (state.options.misbehaviour == Misbehaviour::longBody) return reply(http::status::ok, paddedObject(1048577));
  if (route->target == "/version") return replyJson(http::status::ok, {{"ok", true}, {"version", "1.0.0"}});
  if (route->target == "/extension/status")
    return replyJson(http::status::ok, {{"ok", true}, {"enabled", true}});

  // Both GET routes have returned by now, so only the POST routes need a body that parses.
  if (!parseJson(request.body()))
    return replyJson(http::status::bad_request, {{"ok", false}, {"error", "invalid-json"}});
  // The request body's own text (it parsed, so the result is valid JSON).
  std::string text = json::serialize(json::object{{"ok", true}, {"route", route->target}});
  // Drops the closing brace to splice in the unchanged body: for /open and [1, 2] the result is
  // {"ok":true,"route":"/open","received":[1, 2]}, inner space kept.
  text.pop_back();
  text.append(",\"received\":");
  text.append(request.body());
  text.push_back('}');
  return reply(http::status::ok, std::move(text));
}

// The fixed answers of httpMode come before the secret and route checks, so they go to any
// request. Only the modes that break out of the switch reach answerNormally.
Response answer(const Request& request, const State& state) {
  switch (state.options.httpMode) {
    case HttpMode::redirect: {
      Response response = replyJson(http::status::found,
                                    {{"ok", false}, {"error", "moved"}, {"location", "/elsewhere"}});
      response.set(http::field::location, "/elsewhere");
      return response;
    }
    case HttpMode::html:
      return reply(http::status::ok,
                   "<!DOCTYPE html>\n<html><head><title>Plovane</title></head>"
                   "<body><p>Plovane</p></body></html>\n",
                   "text/html; charset=utf-8");
    case HttpMode::array:
      return reply(http::status::ok, "[1,2]");
    case HttpMode::oversize:
      return reply(http::status::ok, paddedObject(1048577));
    case HttpMode::exactLimit:
      return reply(http::status::ok, paddedObject(1048576));
    case HttpMode::notUtf8:
      // The literal is split after \xff because the following b would otherwise be read as another
      // hex digit. The byte 0xff cannot occur in valid UTF-8.
      return reply(http::status::ok, "{\"ok\":true,\"text\":\"a\xff" "b\"}");
    case HttpMode::status404:
      return replyJson(http::status::not_found, {{"ok", false}, {"error", "not-found"}});
    case HttpMode::empty:
      return reply(http::status::ok, {});
    case HttpMode::hang:  // handled by the caller
    case HttpMode::normal:
      break;
  }
  return answerNormally(request, state);
}

void record(const Request& request, State& state) {
  json::array headers;
  // Repeated headers stay separate name and value pairs, in the order Beast iterates them, so a
  // duplicate remains visible in the record.
  for (const auto& field : request)
    headers.emplace_back(json::array{validUtf8(field.name_string()), validUtf8(field.value())});
  state.recorder.write(json::object{{"transport", "http"},
                                    {"method", validUtf8(request.method_string())},
                                    {"target", validUtf8(request.target())},
                                    {"port", state.httpPort},
                                    {"headers", std::move(headers)},
                                    {"body", validUtf8(request.body())}});
}

// The --misbehave faults of an HTTP answer that is otherwise sent as it is.
asio::awaitable<void> misbehaveBeforeAnswer(tcp::socket& socket, const State& state, Response& response) {
  using namespace std::chrono_literals;
  switch (state.options.misbehaviour) {
    case Misbehaviour::httpLateShort:
    case Misbehaviour::httpLateLong: {
      // Integer division keeps the status class: 200 gives 2 and waits, 401 gives 4 and is
      // answered at once.
      if (response.result_int() / 100 != 2) break;  // only admitted requests wait
      asio::steady_timer pause(socket.get_executor(),
                               state.options.misbehaviour == Misbehaviour::httpLateShort ? 2800ms : 3200ms);
      co_await pause.async_wait(kNoThrow);
      break;
    }
    case Misbehaviour::httpContinueFirst: {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // Sent as raw bytes ahead of the real response. A write error is not examined here; the
      // write of the response in serveHttp meets the broken connection and ends it.
      co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
      break;
    }
    case Misbehaviour::httpLargeHeader:
      // Added after prepare_payload, which is harmless because a header does not change the body
      // length already announced.
      response.set("X-Padding", std::string(10 * 1024, 'p'));
      break;
    default:
      break;
  }
}

}  // namespace

// Serves requests on one connection until the client or an answer ends keep-alive. Each request is
// recorded before any failure, hang or refusal is applied, so the record also shows requests that
// got no answer.
asio::awaitable<void> serveHttp(tcp::socket socket, State& state) {
  // Lives outside the loop because a read may already have taken in bytes of the next request; a
  // buffer made anew each turn would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each turn needs a new one. The request reference taken
    // below points into it and is valid only for that turn.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxHttpBody);
    auto [readError, read] = co_await http::async_read(socket, buffer, parser, kNoThrow);
    // The rest of the body is still unread, so the connection cannot carry another request: the
    // answer turns keep-alive off and the loop ends. Such a request is neither recorded nor
    // counted against httpFailuresLeft.
    if (readError == http::error::body_limit) {
      Response response = replyJson(http::status::payload_too_large,
                                    {{"ok", false}, {"error", "too-large"}});
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(socket, response, kNoThrow);
      break;
    }
    if (readError) co_return;
    const Request& request = parser.get();
    record(request, state);

    // The count is shared by all HTTP connections through State: with 2 left, the next two
    // requests are dropped and the third is answered.
    if (state.httpFailuresLeft > 0) {
      --state.httpFailuresLeft;
      co_return;  // not ready yet: the socket closes without an answer
    }
    if (state.options.httpMode == HttpMode::hang) {
      co_await drainUntilClosed(socket);
      co_return;
    }
    // Has to come before answer, which would send a 401 instead.
    if (state.options.misbehaviour == Misbehaviour::httpRefusesByClosing && !carriesTheSecret(request, state))
      co_return;  // refused by closing the connection
    Response response = answer(request, state);
    // Keep-alive and length are settled before the faults run and before the write, since the
    // client relies on both to find the end of the answer.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await misbehaveBeforeAnswer(socket, state, response);
    auto [writeError, written] = co_await http::async_write(socket, response, kNoThrow);
    if (writeError) co_return;
    if (!response.keep_alive()) break;
  }
  // Closing a socket with unread input can make TCP send a reset, and the client may then lose the
  // answer. Ending only the sending side and reading until the peer closes avoids that, notably
  // after a 413.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drainUntilClosed(socket);
}

}  // namespace plovane::standin
