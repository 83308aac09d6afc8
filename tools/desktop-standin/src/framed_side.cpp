// The framed side: one envelope per connection, a 4-byte little-endian length and the JSON
// text, answered with one frame of the same layout.

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "standin.h"

namespace plovane::standin {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Past the host's 4 s for a whole exchange.
constexpr auto kSlowAnswer = std::chrono::milliseconds(4500);

std::string answer(int status, json::object body) {
  return json::serialize(json::object{{"status", status}, {"body", std::move(body)}});
}

std::array<unsigned char, 4> lengthBytes(std::uint32_t length) {
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

// Writes the bytes, then closes our side gracefully and waits for the peer to close, so
// that the answer is not cut off by a reset.
asio::awaitable<void> writeAndFinish(tcp::socket& socket, std::uint32_t length,
                                     std::string_view payload) {
  auto header = lengthBytes(length);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload)};
  auto [ec, written] = co_await asio::async_write(socket, buffers, kNoThrow);
  if (ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drainUntilClosed(socket);
}

}  // namespace

asio::awaitable<void> drainUntilClosed(tcp::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) co_return;
  }
}

std::string framedAnswer(std::string_view raw, const State& state) {
  std::optional<json::value> envelope = parseJson(raw);
  if (!envelope || !envelope->is_object())
    return answer(400, {{"ok", false}, {"error", "invalid envelope"}});
  const json::object& fields = envelope->get_object();

  const json::value* token = fields.if_contains("token");
  const bool admitted = token && token->is_string() && token->get_string() == state.token;
  const Misbehaviour misbehaviour = state.options.misbehaviour;
  if ((!admitted && misbehaviour != Misbehaviour::tokenIgnored) || misbehaviour == Misbehaviour::tokenMismatch)
    return answer(401, {{"ok", false}, {"error", "unauthorized"}});

  std::string route;
  if (const json::value* value = fields.if_contains("route"); value && value->is_string())
    route = value->get_string();

  if (route == "/echo") {
    // The envelope's own text, byte for byte (it parsed, so the result is valid JSON).
    std::string text = "{\"status\":200,\"body\":";
    text.append(raw);
    text.push_back('}');
    return text;
  }
  if (route == "/status") {
    // Test hook: the body object becomes the whole response when it names an integer status.
    const json::value* body = fields.if_contains("body");
    if (body && body->is_object()) {
      const json::value* status = body->get_object().if_contains("status");
      if (status && status->is_int64()) return json::serialize(*body);
    }
  }
  if (route == "/repeat") {
    // Test hook: an answer as large as the test asks, made of one text repeated (the request
    // itself stays small, so the answer alone can approach the frame limit).
    const json::value* body = fields.if_contains("body");
    const json::object* request = body && body->is_object() ? &body->get_object() : nullptr;
    const json::value* text = request ? request->if_contains("text") : nullptr;
    const json::value* count = request ? request->if_contains("count") : nullptr;
    // Divided, not multiplied: a huge count times the text's length would wrap around.
    if (text && text->is_string() && count && count->is_int64() && count->get_int64() >= 0 &&
        (text->get_string().empty() ||
         static_cast<std::uint64_t>(count->get_int64()) <= kMaxFramedPayload / text->get_string().size())) {
      std::string repeated;
      for (std::int64_t i = 0; i < count->get_int64(); ++i) repeated.append(text->get_string());
      return answer(200, {{"text", std::move(repeated)}});
    }
    return answer(400, {{"ok", false}, {"error", "bad repeat"}});
  }
  if (route == "/ping") return answer(200, {{"ok", true}, {"pong", true}});
  return answer(200, {{"ok", true}, {"route", route}});
}

// What another program on the framed port sends back, whatever it was sent.
constexpr std::string_view kHttpRefusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr unsigned char kTlsAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x32};

asio::awaitable<void> serveFramed(tcp::socket socket, State& state) {
  switch (state.options.misbehaviour) {
    case Misbehaviour::framedAnswersHttp:
      co_await asio::async_write(socket, asio::buffer(kHttpRefusal), kNoThrow);
      co_return;
    case Misbehaviour::framedAnswersTls:
      co_await asio::async_write(socket, asio::buffer(kTlsAlert), kNoThrow);
      co_return;
    case Misbehaviour::framedSilent:
      co_await drainUntilClosed(socket);
      co_return;
    default:
      break;
  }
  std::array<unsigned char, 4> header;
  if (state.options.misbehaviour == Misbehaviour::trickleStopsFramed) {
    // Takes the length from the first piece only: one that arrives in pieces brings it down.
    auto [firstError, first] = co_await socket.async_read_some(asio::buffer(header), kNoThrow);
    if (firstError) co_return;
    if (first < header.size()) {
      if (state.stopFramed) state.stopFramed();
      co_return;
    }
  } else {
    auto [headerError, headerRead] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
    if (headerError) co_return;
  }
  std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                         std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > kMaxFramedPayload) co_return;
  std::string raw(length, '\0');
  auto [payloadError, payloadRead] = co_await asio::async_read(socket, asio::buffer(raw), kNoThrow);
  if (payloadError) co_return;

  std::optional<json::value> envelope = parseJson(raw);
  state.recorder.write(json::object{{"transport", "framed"},
                                    {"envelope", envelope ? std::move(*envelope) : json::value()},
                                    {"raw", validUtf8(raw)}});

  if (state.framedFailuresLeft > 0) {
    --state.framedFailuresLeft;
    co_return;  // not ready yet: the socket closes without an answer
  }

  switch (state.options.framedMode) {
    case FramedMode::hang:
      co_await drainUntilClosed(socket);
      co_return;
    case FramedMode::closeEarly:
      co_return;
    case FramedMode::badLength:
      co_await writeAndFinish(socket, 0, {});
      co_return;
    case FramedMode::oversizeLength:
      co_await writeAndFinish(socket, 1048577, {});
      co_return;
    case FramedMode::badJson: {
      constexpr std::string_view kNotJson = "not json";
      co_await writeAndFinish(socket, kNotJson.size(), kNotJson);
      co_return;
    }
    case FramedMode::partial: {
      std::string text = framedAnswer(raw, state);
      auto half = std::string_view(text).substr(0, text.size() / 2);
      auto bytes = lengthBytes(static_cast<std::uint32_t>(text.size()));
      std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes), asio::buffer(half)};
      co_await asio::async_write(socket, buffers, kNoThrow);
      co_return;
    }
    case FramedMode::normal: {
      std::string text = framedAnswer(raw, state);
      if (state.options.misbehaviour == Misbehaviour::slowAnswers && text.find("\"route\":\"/version\"") != std::string::npos) {
        asio::steady_timer pause(socket.get_executor(), kSlowAnswer);
        co_await pause.async_wait(kNoThrow);
      }
      co_await writeAndFinish(socket, static_cast<std::uint32_t>(text.size()), text);
      co_return;
    }
  }
}

}  // namespace plovane::standin
