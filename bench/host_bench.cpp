// bench_host: the native messaging host's figures, each against a baseline measured in the same
// run. Usage: bench_host HOST C_RELAY SERVER TRIVIAL
//   relay      one /ping relayed by a running host vs a minimal C relay doing the same work
//              without limits, checks or JSON (frames in two calls, and gathered into one), and
//              vs the bare loopback exchange
//   start-up   starting the host up to its first relayed reply vs starting the minimal C relay
//              for the same exchange (and a trivial program that answers at once)
//   escaping   a 1 MiB message or answer full of characters to escape, in MB/s
//   memory     peak resident memory while skipping frames declared at 4 GB

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plovane/common/file_io.h"
#include "plovane/host/ipc_client.h"
#include "plovane/host/frame.h"
#include "plovane/platform/process_memory.h"
#include "plovane/host/reply.h"
#include "plovane/host/request.h"
#include "system_calls.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  return out + payload;
}

bool readExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string readFrame(int fd) {
  unsigned char h[4];
  if (!readExactly(fd, reinterpret_cast<char*>(h), 4)) return {};
  std::string payload(plovane::host::decodeFrameLength(h), '\0');
  if (!readExactly(fd, payload.data(), payload.size())) return {};
  return payload;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child start(const std::string& program, const std::vector<std::string>& env, const char* option = nullptr) {
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) std::exit(1);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option), nullptr};
  Child child;
  if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Closes the child's input and waits for it.
void finish(Child& child) {
  ::close(child.in);
  ::close(child.out);
  ::waitpid(child.pid, nullptr, 0);
}

double cpuMicroseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double microsecondsSince(SteadyClock::time_point t) { return std::chrono::duration<double, std::micro>(SteadyClock::now() - t).count(); }

// The loopback exchange that the host performs for one message, done directly.
void bareExchange(int port, const std::string& envelopeFrame) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!plovane::writeAll(fd, std::string_view(envelopeFrame).substr(0, 4)) ||
      !plovane::writeAll(fd, std::string_view(envelopeFrame).substr(4)) || readFrame(fd).empty())
    std::exit(1);
  ::close(fd);
}

void relayBench(const std::string& host, const std::string& relay, const std::vector<std::string>& env, int port) {
  const std::string ping = frame(R"({"route":"/ping"})");
  const std::string envelope = frame(R"({"token":"bench-token","route":"/ping","method":"POST"})");
  Child hostChild = start(host, env);
  Child relayChild = start(relay, env);
  Child gatheredChild = start(relay, env, "--gathered");
  std::vector<double> bare, viaHost, viaRelay, viaGathered;
  const auto throughChild = [&](Child& c) {
    if (!plovane::writeAll(c.in, ping) || readFrame(c.out).find("200") == std::string::npos) {
      std::fprintf(stderr, "relay failed\n");
      std::exit(1);
    }
  };
  const auto timed = [](std::vector<double>& into, auto&& once) {
    const auto t = SteadyClock::now();
    once();
    into.push_back(microsecondsSince(t));
  };
  for (int i = 0; i < 200; ++i) {  // warm up
    bareExchange(port, envelope);
    throughChild(hostChild);
    throughChild(relayChild);
    throughChild(gatheredChild);
  }
  // Interleaved in short rounds, so that a change in the machine's load falls on all alike.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 100; ++i) timed(bare, [&] { bareExchange(port, envelope); });
    for (int i = 0; i < 100; ++i) timed(viaHost, [&] { throughChild(hostChild); });
    for (int i = 0; i < 100; ++i) timed(viaRelay, [&] { throughChild(relayChild); });
    for (int i = 0; i < 100; ++i) timed(viaGathered, [&] { throughChild(gatheredChild); });
  }
  finish(hostChild);
  finish(relayChild);
  finish(gatheredChild);
  const double b = median(bare), h = median(viaHost), r = median(viaRelay), g = median(viaGathered);
  std::printf("relay     host %.1f us | minimal C relay %.1f us, gathered %.1f us | bare exchange %.1f us\n"
              "          host / minimal C relay %.3f | host / gathered C relay %.3f | host / bare %.2f\n",
              h, r, g, b, h / r, h / g, h / b);
}

void startupBench(const std::string& host, const std::string& relay, const std::string& trivial,
                  const std::vector<std::string>& env) {
  const std::string ping = frame(R"({"route":"/ping"})");
  std::vector<double> hostTimes, relayTimes, trivialTimes;
  const auto once = [&](const std::string& program) {
    auto t = SteadyClock::now();
    Child c = start(program, env);
    if (!plovane::writeAll(c.in, ping) || readFrame(c.out).empty()) std::exit(1);
    const double elapsed = microsecondsSince(t);
    finish(c);
    return elapsed;
  };
  for (int i = 0; i < 20; ++i) {
    once(host);
    once(relay);
    once(trivial);
  }
  for (int i = 0; i < 300; ++i) {
    hostTimes.push_back(once(host));
    relayTimes.push_back(once(relay));
    trivialTimes.push_back(once(trivial));
  }
  const double h = median(hostTimes), r = median(relayTimes), t = median(trivialTimes);
  std::printf("start-up  host to first relayed reply %.0f us | minimal C relay, same exchange %.0f us (host %.2fx) | "
              "trivial program, no exchange %.0f us (host %.2fx)\n",
              h, r, h / r, t, h / t);
}

// Median thread CPU time of decoding `message` and writing its envelope, and of decoding
// `answer` and writing its reply, in microseconds; the first round, which maps its buffers
// afresh, is reported on its own.
struct EscapingTimes {
  double forward, reply, firstForward, firstReply;
};

EscapingTimes timeEscaping(const std::string& message, const std::string& answer, std::size_t& sink) {
  using namespace plovane::host;
  std::vector<double> forward, reply;
  for (int i = 0; i < 60; ++i) {
    double t = cpuMicroseconds();
    auto request = decodeNativeRequest(message);
    sink += serializeEnvelope(buildEnvelope(std::move(*request), "token", "abcdefghijklmnopabcdefghijklmnop")).size();
    forward.push_back(cpuMicroseconds() - t);
    t = cpuMicroseconds();
    auto response = decodeResponse(answer);
    sink += serializeReply({response->Status, response->Body}).size();
    reply.push_back(cpuMicroseconds() - t);
  }
  return {median(forward), median(reply), forward.front(), reply.front()};
}

void escapingBench() {
  using namespace plovane::host;
  plovane::platform::keepFreedMemoryForReuse(kMemoryKeptBetweenMessages);  // as the host's main does
  constexpr std::size_t kSize = 1024 * 1024;
  const std::string tail = "\"}";
  // The worst case: an extension message whose body is one string of <, > and &, each written
  // as 6 bytes, and a desktop answer whose body string is full of quotes, backslashes,
  // controls and separators.
  std::string message = R"({"route":"/capture","body":")";
  while (message.size() + tail.size() < kSize) message.push_back("<>&"[message.size() % 3]);
  message += tail;
  std::string answer = R"({"status":200,"body":")";
  const std::string pieces[] = {"\\\"", "\\\\", "<", "&", "\xe2\x80\xa8", "\\n", "\xc3\xa9"};
  for (std::size_t i = 0; answer.size() + 2 < kSize; ++i) {
    const std::string& piece = pieces[i % std::size(pieces)];
    if (answer.size() + piece.size() + 2 > kSize) break;
    answer += piece;
  }
  while (answer.size() + 2 < kSize) answer.push_back('x');
  answer += tail;
  // The common case: text that needs no escape (addresses, titles, words).
  const std::string text = "https://example.test/downloads/file-name.zip?size=large Title of a page ";
  std::string plainMessage = R"({"route":"/capture","body":")";
  while (plainMessage.size() + tail.size() < kSize) plainMessage.push_back(text[plainMessage.size() % text.size()]);
  plainMessage += tail;
  std::string plainAnswer = R"({"status":200,"body":")";
  while (plainAnswer.size() + tail.size() < kSize) plainAnswer.push_back(text[plainAnswer.size() % text.size()]);
  plainAnswer += tail;

  std::size_t sink = 0;
  const EscapingTimes worst = timeEscaping(message, answer, sink);
  const EscapingTimes plain = timeEscaping(plainMessage, plainAnswer, sink);
  // The floor: filling an envelope's worth of output (6 bytes for each byte of the worst-case
  // message) once, in a buffer that is already mapped, with nothing else done.
  std::vector<double> fill;
  std::string output(6 * message.size(), ' ');
  for (int i = 0; i < 60; ++i) {
    const double t = cpuMicroseconds();
    std::memset(output.data(), i, output.size());
    fill.push_back(cpuMicroseconds() - t);
    sink += static_cast<unsigned char>(output[static_cast<std::size_t>(i) * 999]);
  }
  const double w = median(fill);
  const auto mbps = [](std::size_t bytes, double us) { return static_cast<double>(bytes) / us; };
  std::printf("escaping  worst case: 1 MiB message -> envelope %.0f MB/s (%.2f ms) | 1 MiB answer -> reply %.0f MB/s (%.2f ms)\n"
              "          plain text: 1 MiB message -> envelope %.0f MB/s (%.2f ms) | 1 MiB answer -> reply %.0f MB/s (%.2f ms)\n"
              "          floor: writing the worst-case envelope's 6 MiB alone %.2f ms (%.0f MB/s of message)\n"
              "          first round, fresh pages: %.0f MB/s and %.0f MB/s [%zu]\n",
              mbps(message.size(), worst.forward), worst.forward / 1000, mbps(answer.size(), worst.reply),
              worst.reply / 1000, mbps(plainMessage.size(), plain.forward), plain.forward / 1000,
              mbps(plainAnswer.size(), plain.reply), plain.reply / 1000, w / 1000, mbps(message.size(), w),
              mbps(message.size(), worst.firstForward), mbps(answer.size(), worst.firstReply), sink % 10);
}

void memoryBench(const std::string& host, const std::string& trivial, const std::vector<std::string>& env) {
  const auto feed = [&](const std::string& program, int frames) {
    Child c = start(program, env);
    std::thread writer([&] {
      std::vector<char> chunk(1 << 20, 'x');
      for (int f = 0; f < frames; ++f) {
        const char header[4] = {'\xff', '\xff', '\xff', '\xff'};
        if (!plovane::writeAll(c.in, std::string_view(header, 4))) return;
        std::uint64_t left = 0xFFFFFFFFull;
        while (left > 0) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          if (!plovane::writeAll(c.in, std::string_view(chunk.data(), n))) return;
          left -= n;
        }
      }
      (void)plovane::writeAll(c.in, frame(R"({"route":"/ping"})"));
    });
    std::string replies;
    for (int f = 0; f <= frames; ++f) replies += readFrame(c.out) + " ";
    writer.join();
    const long kib = plovane::testing::peakMemoryKiB(c.pid);  // still running: it waits for more input
    finish(c);
    return std::make_pair(kib, replies);
  };
  const auto t = SteadyClock::now();
  const auto [hostKiB, replies] = feed(host, 2);
  const double seconds = microsecondsSince(t) / 1e6;
  const auto [trivialKiB, unused] = feed(trivial, 0);
  const bool ok = replies.find("413") != std::string::npos && replies.find("200") != std::string::npos;
  std::printf("memory    host peak %.2f MiB skipping 2 frames of 4 GB (%.1f GB/s, replies %s) | trivial program %.2f MiB\n",
              static_cast<double>(hostKiB) / 1024, 2 * 4.294967295 / seconds, ok ? "413,413,200" : "WRONG",
              static_cast<double>(trivialKiB) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_host HOST C_RELAY SERVER TRIVIAL\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string host = argv[1], relay = argv[2], server = argv[3], trivial = argv[4];
  char pattern[] = "/tmp/plovane-bench-host-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const std::vector<std::string> env = {"PLOVANE_USER_DATA_DIR=" + dir, "HOME=/nonexistent"};

  pid_t serverPid = -1;
  char* serverArgv[] = {const_cast<char*>(server.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  if (::posix_spawn(&serverPid, server.c_str(), nullptr, nullptr, serverArgv, environ) != 0) return 1;
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    if (auto text = plovane::readWholeFile(dir + "/ipc.json")) {
      if (auto d = plovane::host::decodeDescriptor(*text)) port = static_cast<int>(d->Port);
    }
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) return 1;

  relayBench(host, relay, env, port);
  startupBench(host, relay, trivial, env);
  escapingBench();
  memoryBench(host, trivial, env);

  ::kill(serverPid, SIGTERM);
  ::waitpid(serverPid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
