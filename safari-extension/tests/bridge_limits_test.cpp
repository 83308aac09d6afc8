#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "plovane/common/file_io.h"
#include "safari_bridge.h"
#include "temp_dir.h"

namespace plovane::safari {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A peer that accepts one connection and then sends an answer one byte every `interval`,
// never finishing it (`interval` 0: sends nothing at all).
class SlowPeer {
 public:
  explicit SlowPeer(std::chrono::milliseconds interval) : interval_(interval) {
    thread_ = std::thread([this] {
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"ok\":true";
      for (std::size_t i = 0; !ec && !stop_; ++i) {
        std::this_thread::sleep_for(interval_.count() ? interval_ : 10ms);
        char byte = i < answer.size() ? answer[i] : ' ';
        if (interval_.count()) asio::write(socket, asio::buffer(&byte, 1), ec);
      }
    });
  }
  ~SlowPeer() {
    stop_ = true;
    acceptor_.close();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BridgeLimits, AnAttemptEndsWhenDataStopsOrTheWholeLimitIsReached) {
  // Limits scaled down from 3 s and 5 s; a peer that trickles never leaves the line idle long
  // enough for the first, so only the second can end that attempt.
  for (auto interval : {0ms, 40ms}) {
    SlowPeer peer(interval);
    plovane::testing::TempDir home;
    auto folder = home.path() / "Library" / "Application Support" / "Plovane";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFileAtomically((folder / "ipc.json").string(),
                                    R"({"httpPort":)" + std::to_string(peer.port()) + "}", 0600));
    SafariBridge bridge(SessionConfiguration{200ms, 800ms}, [&] { return home.path().string(); });
    auto request = SafariBridgeRequest::fromMessage(boost::json::object{{"route", "/version"}, {"method", "GET"}});

    asio::io_context context;
    auto future = asio::co_spawn(context, bridge.send(request.value()), asio::use_future);
    context.run_for(10s);
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the attempt did not end";
    auto result = future.get();
    ASSERT_FALSE(result.ok()) << "interval " << interval.count();
    const Error* error = std::get_if<Error>(&result.failure());
    ASSERT_NE(error, nullptr) << "a time limit is the transport's own error";
    EXPECT_EQ(error->code, std::error_code(boost::system::error_code(boost::beast::error::timeout))) << "interval " << interval.count();
  }
}

}  // namespace
}  // namespace plovane::safari
