// Starts the real stand-in binary and talks to it over real loopback sockets.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "plovane/platform/process.h"
#include "desktop_standin.h"
#include "system_calls.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using plovane::testing::TempDir;

const std::string kStandin = plovane::testing::DesktopStandin::programPath();
constexpr char kToken[] = "test-token-0123";

// A file that cannot be opened gives an empty string, not an error, so callers can poll for a file
// that has yet to appear.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses each line by itself. A torn or malformed line makes json::parse throw, which fails the
// test, while a missing file gives an empty list.
std::vector<json::value> readRecord(const std::filesystem::path& path) {
  std::vector<json::value> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// One running stand-in with its own data directory, ready file and record file.
class Standin {
 public:
  explicit Standin(std::vector<std::string> extra) : standin_(plovane::testing::StandinFiles::in(dir_.path()), extra) {
    if (!standin_.up()) throw std::runtime_error("the stand-in did not get ready");
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(standin_.port()); }
  std::uint16_t httpPort() const { return static_cast<std::uint16_t>(standin_.httpPort()); }
  const json::object& ready() const { return standin_.ready(); }
  std::filesystem::path descriptor() const { return standin_.files().dataDir / "ipc.json"; }
  std::vector<json::value> record() const { return readRecord(standin_.files().recordFile); }
  const std::filesystem::path& recordFile() const { return standin_.files().recordFile; }

  // Sends `signal` and waits for the exit; returns the wait status.
  int stop(int signal) { return standin_.stop(signal); }

 private:
  // Declared before standin_ because that member is built from its path. Destruction runs in
  // reverse, so the folder outlives the process helper that uses it.
  TempDir dir_{"standin"};
  plovane::testing::DesktopStandin standin_;
};

// Puts the payload's length in front as four bytes, lowest first, whatever the byte order of the
// machine. A payload of 300 bytes (0x12c) starts with 2c 01 00 00.
std::string frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string bytes = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return bytes + std::string(payload);
}

// Writes `bytes` (one byte per write when `trickle`) and ends the sending side, then reads everything until the
// stand-in closes the connection. Returns the bytes received.
std::string framedExchange(std::uint16_t port, const std::string& bytes, bool trickle = false) {
  // All calls on this socket block, so the io_context is needed only to construct it and is not
  // run.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  if (trickle) {
    for (char byte : bytes) {
      asio::write(socket, asio::buffer(&byte, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    asio::write(socket, asio::buffer(bytes));
  }
  socket.shutdown(tcp::socket::shutdown_send);  // a cut-short frame ends here
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return received;
}

// The payload of a complete answer frame; fails the test when the frame is not whole.
json::value framedAnswer(std::uint16_t port, std::string_view envelope) {
  std::string received = framedExchange(port, frame(envelope));
  EXPECT_GE(received.size(), 4u);
  // EXPECT_GE does not leave the function, and substr(4) would throw on fewer than four bytes, so
  // a short answer becomes JSON null.
  if (received.size() < 4) return nullptr;
  // Frames the received payload again and compares the two prefixes, which proves that the
  // announced length equals the number of bytes that followed.
  EXPECT_EQ(received.substr(0, 4), frame(received.substr(4)).substr(0, 4));
  return json::parse(received.substr(4));
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string contentType;
};

// Makes one request on a connection of its own. A null secret leaves the header out, which differs
// from sending a wrong one. If the connection closes before a response, http::read throws
// system_error.
HttpAnswer httpRequest(std::uint16_t port, http::verb method, const std::string& target,
                       const char* secret, const std::string& body = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set("X-Plovane-Extension", "hbkdmcaofpgnielhjcbadkmfoepgnlia");
  if (secret) request.set("X-Plovane-Bridge-Secret", secret);
  // Adds "Connection: close" as the last header. The recorded header list is compared in order, so
  // moving or adding a field here changes what that test must expect.
  request.keep_alive(false);
  request.body() = body;
  // Must follow the body assignment, since it derives Content-Length from the body. A GET with an
  // empty body gets no such field.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Well above the 1048577 bytes of the largest body requested here, so the client's own limit
  // does not cut an answer short.
  parser.body_limit(8 * 1024 * 1024);
  http::read(socket, buffer, parser);
  const auto& response = parser.get();
  return {response.result_int(), response.body(), std::string(response[http::field::content_type])};
}

TEST(StandinFramed, AssemblesAnEnvelopeSentByteByByteAndEchoesIt) {
  Standin standin({"--token", kToken, "--from-host"});
  // Mixes raw UTF-8, an escaped character and a blank after a colon, so that text written out
  // again from parsed JSON would differ from what was sent.
  const std::string envelope = std::string("{\"token\":\"") + kToken +
                               "\",\"route\":\"/echo\",\"method\":\"POST\","
                               "\"body\": {\"title\":\"caf\xc3\xa9 \\u003c\"}}";
  std::string received = framedExchange(standin.port(), frame(envelope), /*trickle=*/true);

  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received.substr(0, 4), frame(received.substr(4)).substr(0, 4));
  json::value answer = json::parse(received.substr(4));
  EXPECT_EQ(answer.at("status"), 200);
  // The answer's body is the whole envelope, token and route included, not just the envelope's own
  // "body" member.
  EXPECT_EQ(answer.at("body"), json::parse(envelope));
  // The envelope comes back byte for byte, white space included.
  EXPECT_NE(received.find("\"body\": {"), std::string::npos);

  auto record = standin.record();
  // One line for the start and one for the request. The file is read without waiting, so the
  // request must be recorded before its connection closes.
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].at("event"), "start");
  const auto& argv = record[0].at("argv").as_array();
  EXPECT_NE(std::find(argv.begin(), argv.end(), json::value("--from-host")), argv.end());
  EXPECT_EQ(record[1].at("transport"), "framed");
  // "envelope" holds the parsed value and "raw" the text as sent. Only the second comparison would
  // notice a changed escape or blank.
  EXPECT_EQ(record[1].at("envelope"), json::parse(envelope));
  EXPECT_EQ(record[1].at("raw"), json::value(envelope));
}

TEST(StandinFramed, AnswersRoutesAndRefusesAWrongOrMissingToken) {
  Standin standin({"--token", kToken});
  const std::string good = std::string("\"token\":\"") + kToken + "\"";
  const json::value unauthorized = json::parse(R"({"status":401,"body":{"ok":false,"error":"unauthorized"}})");
  // The refused envelopes cover a wrong token, a missing one, one of the wrong type, and the right
  // one under a member name in the wrong case. The two "/status" cases tell an absent body from a
  // null one.
  const struct {
    std::string envelope;
    json::value expected;
  } cases[] = {
      {R"({"token":"wrong","route":"/ping"})", unauthorized},
      {R"({"route":"/ping"})", unauthorized},
      {R"({"token":12,"route":"/ping"})", unauthorized},
      {R"({"TOKEN":")" + std::string(kToken) + R"(","route":"/ping"})", unauthorized},
      {"{" + good + R"(,"route":"/ping"})", json::parse(R"({"status":200,"body":{"ok":true,"pong":true}})")},
      {"{" + good + R"(,"route":"/capture"})", json::parse(R"({"status":200,"body":{"ok":true,"route":"/capture"}})")},
      {"{" + good + R"(,"route":"/status","body":{"status":202}})", json::parse(R"({"status":202})")},
      {"{" + good + R"(,"route":"/status","body":{"status":500,"body":null}})",
       json::parse(R"({"status":500,"body":null})")},
      {"{" + good + R"(,"route":"/repeat","body":{"text":"ab","count":3}})",
       json::parse(R"({"status":200,"body":{"text":"ababab"}})")},
      // 4 bytes times 2^62 wraps to 0 in 64 bits: still far above the frame limit.
      {"{" + good + R"(,"route":"/repeat","body":{"text":"abcd","count":4611686018427387904}})",
       json::parse(R"({"status":400,"body":{"ok":false,"error":"bad repeat"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(framedAnswer(standin.port(), c.envelope), c.expected);
  }
}

TEST(StandinFramed, MisbehaviourModesSendExactlyTheBrokenAnswer) {
  const std::string envelope = std::string("{\"token\":\"") + kToken + "\",\"route\":\"/ping\"}";
  const std::string pong = R"({"status":200,"body":{"ok":true,"pong":true}})";
  // The strings holding NUL bytes need an explicit length, or they would end at the first NUL. The
  // oversize prefix 01 00 10 00 reads as 0x100001, or 1048577, with no payload after it. In the
  // partial case the prefix announces all 45 bytes of the answer but only 22 follow, 26 bytes in
  // total.
  const struct {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"close-early", ""},
      {"bad-length", std::string("\0\0\0\0", 4)},
      {"oversize-length", std::string("\x01\x00\x10\x00", 4)},
      {"bad-json", frame("not json")},
      {"partial", frame(pong).substr(0, 4 + pong.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is fixed on the command line, so every case needs a process of its own.
    Standin standin({"--token", kToken, "--framed-mode", c.mode});
    EXPECT_EQ(framedExchange(standin.port(), frame(envelope)), c.expected);
  }
}

TEST(StandinFramed, HangKeepsTheConnectionOpenWithoutAnswering) {
  Standin standin({"--token", kToken, "--framed-mode", "hang"});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), standin.port()});
  // Written without framedExchange, which ends the sending side and then reads until the close,
  // and so would not return here.
  asio::write(socket, asio::buffer(frame(std::string("{\"token\":\"") + kToken + "\",\"route\":\"/ping\"}")));
  // The envelope was taken in (it is recorded) and nothing comes back while we wait.
  (void)plovane::testing::awaitInFolder(standin.recordFile().parent_path(),
                                        [&] { return standin.record().size() >= 2; }, std::chrono::seconds(10));
  // The wait's own result is dropped because this check reports a timeout. It also ensures that
  // the silence measured next comes after the envelope was read, not before.
  ASSERT_EQ(standin.record().size(), 2u);
  pollfd readable{socket.native_handle(), POLLIN, 0};
  // A close by the peer would make the socket readable too, so a result of 0 rules out both data
  // and an end of stream.
  EXPECT_EQ(::poll(&readable, 1, 200), 0) << "neither data nor a close within 200 ms";
  EXPECT_EQ(socket.available(), 0u);
  socket.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);  // neither data nor a close
}

TEST(StandinFramed, SurvivesBrokenClientsAndFailsTheFirstConnectionsOnRequest) {
  Standin standin({"--token", kToken, "--fail-first", "1"});
  const std::string ping = std::string("{\"token\":\"") + kToken + "\",\"route\":\"/ping\"}";
  // A length beyond the 64 MiB limit, a frame cut short, and a first good request that
  // --fail-first drops: each connection closes without an answer.
  EXPECT_EQ(framedExchange(standin.port(), std::string("\xff\xff\xff\xff", 4)), "");
  EXPECT_EQ(framedExchange(standin.port(), frame(ping).substr(0, 10)), "");
  // The two broken frames before this one must not use up the single failure: this complete
  // request is the one dropped, and the next is answered.
  EXPECT_EQ(framedExchange(standin.port(), frame(ping)), "");
  EXPECT_EQ(framedAnswer(standin.port(), ping).at("status"), 200);
  // Broken HTTP does not take the process down either.
  std::string garbage = framedExchange(standin.httpPort(), "NOT HTTP AT ALL\r\n\r\n");
  (void)garbage;
  // Asks the framed side again after the broken HTTP, since one process serves both ports and a
  // crash in either would show here.
  EXPECT_EQ(framedAnswer(standin.port(), ping).at("status"), 200);
}

TEST(StandinHttp, ServesTheRoutesOnlyWithTheSecret) {
  Standin standin({"--token", kToken, "--fail-first", "1"});
  const auto port = standin.httpPort();
  // --fail-first: the first request's connection closes without a response.
  EXPECT_THROW(httpRequest(port, http::verb::get, "/version", kToken), boost::system::system_error);

  // A null `expected` means that only the status is compared, along with the body being a JSON
  // object, which is required of refusals too.
  const struct {
    http::verb method;
    const char* target;
    const char* secret;
    std::string body;
    unsigned status;
    const char* expected;
  } cases[] = {
      {http::verb::get, "/version", kToken, "", 200, R"({"ok":true,"version":"1.0.0"})"},
      {http::verb::get, "/version", nullptr, "", 401, R"({"ok":false,"error":"unauthorized"})"},
      {http::verb::get, "/version", "wrong", "", 401, R"({"ok":false,"error":"unauthorized"})"},
      {http::verb::get, "/extension/status", kToken, "", 200, R"({"ok":true,"enabled":true})"},
      {http::verb::post, "/capture", kToken, R"({"url":"https://example.com/a?b=1"})", 200,
       R"({"ok":true,"route":"/capture","received":{"url":"https://example.com/a?b=1"}})"},
      {http::verb::get, "/capture", kToken, "", 405, nullptr},
      {http::verb::get, "/Version", kToken, "", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = httpRequest(port, c.method, c.target, c.secret, c.body);
    EXPECT_EQ(answer.status, c.status);
    json::value body = json::parse(answer.body);
    EXPECT_TRUE(body.is_object());
    if (c.expected) {
      EXPECT_EQ(body, json::parse(c.expected));
    }
  }

  auto record = standin.record();
  // The start line, the request dropped by --fail-first, and one line for each of the seven cases
  // make nine. Refused requests are therefore recorded as well.
  ASSERT_EQ(record.size(), 1 + 1 + std::size(cases));
  // Index 0 is the start and 1 the dropped request, so case k is at k + 2. The POST to "/capture"
  // is case 4, which is why its body is read from record[6].
  const json::value& second = record[2];
  EXPECT_EQ(second.at("transport"), "http");
  EXPECT_EQ(second.at("method"), "GET");
  EXPECT_EQ(second.at("target"), "/version");
  EXPECT_EQ(second.at("port"), port);
  // Headers are recorded as pairs in the order sent, with their spelling kept, and not as an
  // object keyed by name.
  EXPECT_EQ(second.at("headers"), json::parse(R"([["Host","127.0.0.1"],["Content-Type","application/json"],
      ["X-Plovane-Extension","hbkdmcaofpgnielhjcbadkmfoepgnlia"],["X-Plovane-Bridge-Secret","test-token-0123"],
      ["Connection","close"]])"));
  // The HTTP body is recorded as text, so this compares a JSON string and not a parsed object.
  EXPECT_EQ(record[6].at("body"), R"({"url":"https://example.com/a?b=1"})");
}

TEST(StandinHttp, OversizeAndExactLimitBodiesHaveTheirExactLength) {
  // 1048576 is exactly 1 MiB and the other length is one byte more, so the pair sits on both sides
  // of that limit. Parsing the body shows that the padding leaves it a valid JSON object.
  const struct {
    const char* mode;
    std::size_t length;
  } cases[] = {{"oversize", 1048577}, {"exact-limit", 1048576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Standin standin({"--token", kToken, "--http-mode", c.mode});
    HttpAnswer answer = httpRequest(standin.httpPort(), http::verb::get, "/version", kToken);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.size(), c.length);
    EXPECT_TRUE(json::parse(answer.body).is_object());
  }
}

TEST(StandinLifecycle, DescriptorIsPrivateAndRemovedOnSigterm) {
  Standin standin({});
  struct stat info {};
  ASSERT_EQ(::stat(standin.descriptor().c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so one of those being set
  // would fail the test too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  json::object descriptor = json::parse(readFile(standin.descriptor())).as_object();
  EXPECT_EQ(descriptor.at("version"), 1);
  EXPECT_EQ(descriptor.at("port"), standin.port());
  EXPECT_EQ(descriptor.at("httpPort"), standin.httpPort());
  // The ready line and the descriptor are two reports of the same process and must agree on its
  // pid and token.
  EXPECT_EQ(descriptor.at("pid"), standin.ready().at("pid"));
  EXPECT_EQ(descriptor.at("token"), standin.ready().at("token"));
  const std::string token(descriptor.at("token").as_string());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  int status = standin.stop(SIGTERM);
  // True only when the process ended by exiting. Had SIGTERM killed it directly, the status would
  // name the signal, and the clean-up would not have run.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Needs no polling, because stop() has already waited for the exit.
  EXPECT_FALSE(std::filesystem::exists(standin.descriptor()));
}

TEST(StandinLifecycle, UnknownOptionExitsWithStatusTwo) {
  // Spawned directly, because the Standin class throws when the process does not get ready, and
  // this one is meant to exit first.
  plovane::platform::SpawnRequest request;
  request.program = kStandin;
  request.arguments = {"--no-such-option"};
  auto pid = plovane::platform::spawnProcess(request);
  ASSERT_TRUE(pid.ok());
  int status = 0;
  // Waits for this very child, which also reaps it. Status is meaningful only if the call returned
  // its pid, hence the ASSERT.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
