// The loopback connection: pieces sent whole and in order, however many calls the socket needs.

#include "plovane/platform/loopback_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

using namespace plovane;
using namespace std::chrono_literals;

namespace {

// A listening socket on an ephemeral loopback port.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 4);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
};

}  // namespace

// A peer that starts reading late fills the socket's buffers, so the pieces go out in several
// calls, each resuming where the last one stopped.
TEST(LoopbackStreamTest, SendsPiecesWholeWhenThePeerReadsLate) {
  Listener listener;
  const std::string head = "HEAD", body(6 * 1024 * 1024, 'b'), tail = "tail";
  std::string received;
  std::thread peer([&] {
    UniqueFd connection(::accept(listener.fd.get(), nullptr, nullptr));
    std::this_thread::sleep_for(200ms);
    char buffer[65536];
    for (ssize_t n; (n = ::read(connection.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  {
    auto stream = platform::LoopbackStream::connect(listener.port, {1500ms, 10000ms});
    ASSERT_TRUE(stream);
    const std::string_view pieces[] = {head, body, tail};
    ASSERT_TRUE(stream->send(pieces));
  }
  peer.join();
  EXPECT_EQ(received.size(), head.size() + body.size() + tail.size());
  EXPECT_TRUE(received == head + body + tail);
}

TEST(LoopbackStreamTest, RefusedWhenNothingListens) {
  std::uint16_t port;
  { Listener gone; port = gone.port; }
  auto stream = platform::LoopbackStream::connect(port, {1500ms, 4000ms});
  if (stream) {  // a refusal may only show on the first send
    const std::string_view pieces[] = {"x"};
    EXPECT_FALSE(stream->send(pieces));
  }
}
