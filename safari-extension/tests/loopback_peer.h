#pragma once
// Scripted HTTP peers for the bridge's tests: each listens on a loopback port of its own and
// plays a script on the one connection it accepts.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plovane::safari {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(part);
  return out;
}

// Keeps the line open and silent until the bridge closes it (or the peer's acceptor is closed
// before a connection came).
inline void drainUntilClosed(tcp::socket& socket, boost::system::error_code& ec) {
  char sink[4096];
  while (!ec) socket.read_some(asio::buffer(sink), ec);
}

// A peer on a loopback port of its own that accepts one connection and plays `script` on it,
// on a thread of its own; `stopping` turns true when the test is done with it.
class LoopbackPeer {
 public:
  using Script = std::function<void(tcp::socket& socket, boost::system::error_code& ec,
                                    const std::atomic<bool>& stopping)>;
  explicit LoopbackPeer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      script_(socket, ec, stop_);
    });
  }
  ~LoopbackPeer() {
    stop_ = true;
    acceptor_.close();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes `prefix`, then `unit` over and over as fast as the line takes it, never finishing the
// part of the answer that it is in.
inline LoopbackPeer::Script flooding(std::string prefix, std::string unit) {
  return [prefix, unit](tcp::socket& socket, boost::system::error_code& ec, const std::atomic<bool>& stopping) {
    asio::streambuf request;
    if (!ec) asio::read_until(socket, request, "\r\n\r\n", ec);
    if (!ec) asio::write(socket, asio::buffer(prefix), ec);
    const std::string block = repeated(unit, static_cast<int>(64 * 1024 / unit.size()));
    while (!ec && !stopping) asio::write(socket, asio::buffer(block), ec);
  };
}

// Answers that never finish one of their parts, as `flooding` plays them: each must be refused
// at that part's limit, long before the attempt's time limits.
struct NeverEndingPart {
  const char* part;
  std::string prefix;
  std::string unit;
};

inline std::vector<NeverEndingPart> neverEndingParts() {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"status line", "HTTP/1.1 200 ", "A"},
      {"one header field", "HTTP/1.1 200 OK\r\nX-Pad: ", "a"},
      {"header fields", "HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n"},
      {"chunk-size line", chunked, "0"},
      {"chunk extension", chunked + "1;", "a"},
      {"chunk extensions after a chunk", chunked + "1\r\n{\r\n2", ";a=b"},
      {"trailer fields", chunked + "1\r\n{\r\n0\r\n", "X-Trailer: a\r\n"},
      {"body without a length", "HTTP/1.1 200 OK\r\n\r\n{\"a\":\"", "a"},
      {"chunks without end", chunked, "4\r\naaaa\r\n"},
  };
}

}  // namespace plovane::safari
