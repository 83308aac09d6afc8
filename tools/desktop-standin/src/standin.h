#pragma once
// The desktop application stand-in: options, the recording file and the two listeners.
// One io_context thread runs everything, so the shared state needs no locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "plovane/common/result.h"

namespace plovane::standin {

// Largest framed payload read from a client; longer frames close the connection.
inline constexpr std::uint32_t kMaxFramedPayload = 64u * 1024u * 1024u;
// Largest HTTP request body read from a client; longer bodies get 413.
inline constexpr std::uint64_t kMaxHttpBody = 2u * 1024u * 1024u;
// Nesting allowed when parsing envelopes and bodies (deeper input is refused, never crashes).
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class FramedMode { normal, hang, closeEarly, badLength, oversizeLength, badJson, partial };
enum class HttpMode { normal, redirect, html, array, oversize, exactLimit, notUtf8, hang, status404, empty };
// One fault of an application's side of the contract at a time (--misbehave), each one that a
// check of plovane-doctor should find; the rest of the stand-in behaves normally.
enum class Misbehaviour {
  none,
  hostRejectsDescriptor,  // "pid" written as a string: the host refuses the file, the bridge does not
  noHttpPort,             // no "httpPort": the bridge goes to port 37651
  descriptorOpen,         // ipc.json with mode 0644
  descriptorLink,         // ipc.json a symbolic link to the real file beside it
  deadPid,                // "pid" names no running process
  tokenMismatch,          // the framed side refuses every token, the right one too
  slowAnswers,            // the framed side answers "/version" after 4.5 s
  tokenIgnored,           // the framed side admits any token, or none
  framedAllAddresses,     // the framed side listens on every address
  trickleStopsFramed,     // the framed side stops listening when a frame's length arrives in pieces
  arrayBody,              // admitted HTTP requests get a JSON array
  longBody,               // admitted HTTP requests get a JSON object over 1 MiB
  httpAllAddresses,       // the HTTP side listens on every address
  httpLateShort,          // the HTTP side answers admitted requests after 2.8 s of silence
  httpLateLong,           // the HTTP side answers admitted requests after 3.2 s of silence
  httpContinueFirst,      // the HTTP side sends "100 Continue" before every answer
  httpNeedsPortInHost,    // the HTTP side answers 400 unless Host is 127.0.0.1:<httpPort>
  httpLargeHeader,        // every HTTP answer carries a 10 KiB header field
  httpRefusesByClosing,   // a wrong or missing secret gets the connection closed, not 401
  framedAnswersHttp,      // another program on the framed port: it answers in HTTP
  framedAnswersTls,       // another program on the framed port: it answers with a TLS alert
  framedSilent,           // another program on the framed port: it never answers
};

struct Options {
  std::uint16_t port = 0;
  std::uint16_t httpPort = 0;
  std::string dataDir;                        // empty: environment, then $HOME
  std::optional<std::string> token;           // empty optional: random
  std::optional<std::string> descriptorJson;  // written verbatim in place of ipc.json
  bool writeDescriptor = true;
  std::string readyFile;
  int readyFd = -1;  // --ready-fd: an inherited pipe that gets the ready line and is then closed
  std::string recordFile;
  bool fromHost = false;
  FramedMode framedMode = FramedMode::normal;
  HttpMode httpMode = HttpMode::normal;
  bool secretCheck = true;
  std::uint64_t failFirst = 0;
  std::uint64_t startDelayMs = 0;
  std::optional<std::uint64_t> exitAfterMs;
  Misbehaviour misbehaviour = Misbehaviour::none;
  std::vector<std::string> arguments;  // everything after the program name, as given
};

// The misbehaviour named on the command line (also "secret-ignored" and "no-descriptor", which set
// --no-secret-check and --no-descriptor); nothing for an unknown name.
std::optional<Misbehaviour> applyMisbehaviour(const std::string& name, Options& options);

// Parses the command line; the error message names the offending option.
Result<Options> parseOptions(int argc, char** argv);

// Appends one JSON line per event to the --record file, written whole with O_APPEND so
// that lines from several instances never interleave. Does nothing without a file.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  Status open(const std::string& path);
  void write(const boost::json::value& line);

 private:
  int fd_ = -1;
};

// Text made safe for a JSON string: invalid UTF-8 bytes become U+FFFD.
std::string validUtf8(std::string_view text);

// Parses one JSON value with the depth limit; nullopt when the text is not JSON.
std::optional<boost::json::value> parseJson(std::string_view text);

struct State {
  Options options;
  std::string token;
  std::uint16_t port = 0;
  std::uint16_t httpPort = 0;
  Recorder recorder;
  std::uint64_t framedFailuresLeft = 0;
  std::uint64_t httpFailuresLeft = 0;
  std::function<void()> stopFramed;  // closes the framed listener
};

// The answer payload of the framed side for one envelope text (normal mode).
std::string framedAnswer(std::string_view raw, const State& state);

boost::asio::awaitable<void> serveFramed(boost::asio::ip::tcp::socket socket, State& state);
boost::asio::awaitable<void> serveHttp(boost::asio::ip::tcp::socket socket, State& state);

// Reads and discards until the peer closes: keeps a connection open without answering.
boost::asio::awaitable<void> drainUntilClosed(boost::asio::ip::tcp::socket& socket);

}  // namespace plovane::standin
