// plovane-desktop-standin: plays the desktop application for the companions' tests and demos.
// Listens on a framed TCP port and an HTTP port on 127.0.0.1, writes ipc.json, answers
// until SIGTERM/SIGINT (or --exit-after-ms) and then removes the ipc.json it wrote.

#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

// Boost.Asio: one io_context thread with coroutines serves many slow or hanging clients at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/json/serialize.hpp>

#include "plovane/common/file_io.h"
#include "plovane/host/descriptor.h"
#include "misbehaviour.h"
#include "standin.h"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using namespace plovane::standin;

namespace {

constexpr char kProgram[] = "plovane-desktop-standin";

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return code;
}

std::string randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

// --data-dir, else the host's own rule (PLOVANE_USER_DATA_DIR trimmed when not blank, else the
// home directory's data directory); empty when none can be found.
std::string dataDirectory(const Options& options) {
  if (!options.dataDir.empty()) return options.dataDir;
  return plovane::host::resolveUserDataDir();
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, State& state, bool framed) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto serve = framed ? serveFramed(std::move(socket), state) : serveHttp(std::move(socket), state);
    // A failing connection ends only itself: its exception is dropped with it.
    asio::co_spawn(executor, std::move(serve), [](std::exception_ptr) {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) return fail(2, parsed.error().message);
  ::signal(SIGPIPE, SIG_IGN);

  State state;
  state.options = std::move(parsed.value());
  const Options& options = state.options;
  state.framedFailuresLeft = options.failFirst;
  state.httpFailuresLeft = options.failFirst;
  const auto pid = static_cast<std::int64_t>(::getpid());

  if (!options.recordFile.empty()) {
    if (auto opened = state.recorder.open(options.recordFile); !opened)
      return fail(1, "cannot open " + options.recordFile + ": " + opened.error().message);
  }
  json::array argvRecord;
  for (const auto& argument : options.arguments) argvRecord.emplace_back(validUtf8(argument));
  state.recorder.write(json::object{{"event", "start"}, {"argv", std::move(argvRecord)}, {"pid", pid}});

  if (options.startDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options.startDelayMs));

  asio::io_context io(1);
  // Caught from here on, so a stop that comes while ipc.json is being written still removes it.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::optional<tcp::acceptor> framedAcceptor;
  std::optional<tcp::acceptor> httpAcceptor;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  try {
    const auto everywhere = asio::ip::make_address_v4("0.0.0.0");
    framedAcceptor.emplace(io, tcp::endpoint(listensEverywhere(options, true) ? everywhere : loopback, options.port));
    httpAcceptor.emplace(io, tcp::endpoint(listensEverywhere(options, false) ? everywhere : loopback, options.httpPort));
  } catch (const boost::system::system_error& error) {
    return fail(1, std::string("cannot listen: ") + error.what());
  }
  state.port = framedAcceptor->local_endpoint().port();
  state.httpPort = httpAcceptor->local_endpoint().port();
  state.token = options.token ? *options.token : randomToken();

  std::string descriptorPath;
  std::string descriptorText;
  if (options.writeDescriptor) {
    std::string directory = dataDirectory(options);
    if (directory.empty()) return fail(1, "cannot resolve user data directory");
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return fail(1, "cannot create " + directory + ": " + ec.message());
    descriptorPath = directory + "/ipc.json";
    descriptorText = options.descriptorJson ? *options.descriptorJson
                                            : json::serialize(descriptorObject(state, pid));
    if (auto written = placeDescriptor(options, descriptorPath, descriptorText); !written)
      return fail(1, "cannot write " + descriptorPath + ": " + written.error().message);
  }
  // Removes ipc.json only while it is still ours: a newer instance may have replaced it.
  auto removeDescriptor = [&] {
    if (descriptorPath.empty()) return;
    auto current = plovane::readWholeFile(descriptorPath, descriptorText.size());
    if (current && *current == descriptorText) removeDescriptorFiles(options, descriptorPath);
  };

  const std::string ready = json::serialize(json::object{
      {"port", state.port}, {"httpPort", state.httpPort}, {"pid", pid}, {"token", state.token}});
  if (!options.readyFile.empty()) {
    if (auto written = plovane::writeFileAtomically(options.readyFile, ready, 0600); !written) {
      removeDescriptor();
      return fail(1, "cannot write " + options.readyFile + ": " + written.error().message);
    }
  }
  if (options.readyFd >= 0) {
    // The starter waits on this pipe: the line, then its end, tells it that we are up.
    auto written = plovane::writeAll(options.readyFd, ready + "\n");
    ::close(options.readyFd);
    if (!written) {
      removeDescriptor();
      return fail(1, "cannot write the ready line: " + written.error().message);
    }
  }

  asio::steady_timer exitTimer(io);
  if (options.exitAfterMs) {
    exitTimer.expires_after(std::chrono::milliseconds(*options.exitAfterMs));
    exitTimer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) io.stop();
    });
  }

  state.stopFramed = [&] {
    boost::system::error_code ignored;
    framedAcceptor->close(ignored);
  };
  asio::co_spawn(io, acceptLoop(*framedAcceptor, state, true), asio::detached);
  asio::co_spawn(io, acceptLoop(*httpAcceptor, state, false), asio::detached);
  io.run();

  removeDescriptor();
  return 0;
}
