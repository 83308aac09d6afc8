// Measures the Safari handler.
//   safari_bench roundtrip HOME COUNT   one /version request through the bridge and the same
//                                       exchange on raw sockets, COUNT times each, interleaved,
//                                       with ipc.json under HOME; prints both medians in µs
//   safari_bench throughput EXTENSION BATCH ROUNDS
//                                       feeds EXTENSION (a PlovaneSafari) BATCH messages at once,
//                                       waits for their completions, ROUNDS times; prints the
//                                       median completions per second

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "descriptor.h"
#include "plovane/common/file_io.h"
#include "safari_bridge.h"
#include "safari_raw_exchange.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;
using namespace plovane::safari;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Interleaved rounds: the bridge's attempt and the raw-socket exchange, each `count` times,
// taking turns at going first; prints both medians (µs) and the failures.
int roundTrip(const std::string& home, int count) {
  asio::io_context context;
  std::vector<double> bridgeMicros;
  std::vector<double> rawMicros;
  int failures = 0;
  const std::string descriptor = descriptorPath(home);
  auto request = SafariBridgeRequest::fromMessage(boost::json::object{{"route", "/version"}, {"method", "GET"}});
  auto raw = [&] {
    auto start = SteadyClock::now();
    int status = rawHttpExchange(descriptor.c_str(), "/version");
    rawMicros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    if (status != 200) ++failures;
  };
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      if (i % 2 == 0) raw();
      SafariBridge bridge(SessionConfiguration{}, home);
      auto start = SteadyClock::now();
      auto reply = co_await bridge.send(request.value());
      bridgeMicros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
      if (!reply || reply->status != 200) ++failures;
      if (i % 2 == 1) raw();
    }
  }, asio::detached);
  context.run();
  std::printf("%.1f %.1f %d\n", median(bridgeMicros), median(rawMicros), failures);
  return failures == 0 ? 0 : 1;
}

int throughput(const char* extension, int batch, int rounds) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(extension, extension, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::vector<double> rates;
  std::string pending;
  int number = 0;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    std::string lines;
    for (int i = 0; i < batch; ++i) {
      lines += R"({"request":)" + std::to_string(++number) +
               R"(,"inputItems":[{"userInfo":{"message":{"route":"/version","method":"GET"}}}]})" "\n";
    }
    auto start = SteadyClock::now();
    if (!plovane::writeAll(in[1], lines)) return 1;
    int seen = 0;
    char chunk[65536];
    while (seen < batch) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) { ok = false; break; }
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
        if (pending.find("\"status\":200") > at) ok = false;
        ++seen;
      }
    }
    rates.push_back(batch / std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  std::printf("%.0f %s\n", median(rates), ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "roundtrip" && argc == 4) return roundTrip(argv[2], std::atoi(argv[3]));
  if (mode == "throughput" && argc == 5) return throughput(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: safari_bench roundtrip HOME COUNT | throughput EXTENSION BATCH ROUNDS\n");
  return 2;
}
