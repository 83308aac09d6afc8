#pragma once
// A framed loopback server for one connection at a time, scripted by the test: it reads one
// envelope frame and then answers with given bytes, closes, or keeps the connection silent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/common/unique_fd.h"
#include "plovane/host/frame.h"
#include "system_calls.h"

namespace plovane::host::testing {

class FakeDesktop {
 public:
  // answer: the answer at once; hang: the answer, then silence with the connection open;
  // trickle: the answer one byte at a time, kTrickleGap apart.
  enum class After { answer, hang, trickle };
  static constexpr auto kTrickleGap = std::chrono::milliseconds(20);

  explicit FakeDesktop(std::string answer, After after = After::answer, int backlog = 16)
      : answer_(std::move(answer)), after_(after) {
    listener_ = plovane::testing::tcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeDesktop() {
    wake_.write.reset();  // the serving thread sees the pipe end and stops
    if (thread_.joinable()) thread_.join();
  }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  int port() const { return port_; }
  int listenerFd() const { return listener_.get(); }

  // Starts serving connections (not done by the constructor so a test can fill the backlog).
  void serve() {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd entries[] = {{listener_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) continue;
        if (entries[1].revents != 0) return;
        UniqueFd connection = plovane::testing::acceptConnection(listener_.get());
        if (!connection.valid()) continue;
        std::string envelope = readFrame(connection.get());
        {
          std::lock_guard lock(mutex_);
          envelopes_.push_back(envelope);
        }
        if (after_ == After::trickle) {
          // One byte per gap; the gap is a wait on the wake pipe, so a stop ends it at once.
          pollfd stop{wake_.read.get(), POLLIN, 0};
          for (std::size_t i = 0; i < answer_.size(); ++i) {
            if (!writeAll(connection.get(), std::string_view(answer_).substr(i, 1))) break;
            if (::poll(&stop, 1, static_cast<int>(kTrickleGap.count())) > 0) return;
          }
        } else {
          (void)writeAll(connection.get(), answer_);
        }
        pollfd stop{wake_.read.get(), POLLIN, 0};
        while (after_ == After::hang && ::poll(&stop, 1, -1) <= 0) {
        }
      }
    });
  }

  std::vector<std::string> envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  static std::string readFrame(int fd) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return {};
    const std::size_t n = plovane::host::decodeFrameLength(header);
    std::string payload(n, '\0');
    if (!readExactly(fd, payload.data(), n)) return {};
    return payload;
  }
  static bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  UniqueFd listener_;
  int port_ = 0;
  std::string answer_;
  After after_;
  plovane::testing::PipeEnds wake_ = plovane::testing::closeOnExecPipe();  // closed to stop serving
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> envelopes_;
};

}  // namespace plovane::host::testing
