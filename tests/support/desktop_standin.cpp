#include "desktop_standin.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "system_calls.h"

namespace plovane::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A file that cannot be opened reads as an empty string, so a record not yet created gives no
// lines.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The descriptor number under which the stand-in inherits its readiness pipe.
constexpr int kReadinessDescriptor = 3;

// Reads `fd` up to its first newline or its end, at most until `deadline`; the text before the
// newline, or nothing when the end or the deadline came first.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  for (;;) {
    // The cast drops fractions, so under 1 ms left counts as expired. The check below also keeps a
    // negative timeout from poll(), which would wait without end.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
    // Bytes read past the newline are dropped, so this suits a descriptor that is read for one
    // line only.
    if (auto newline = text.find('\n'); newline != std::string::npos) return text.substr(0, newline);
  }
}

}  // namespace

StandinFiles StandinFiles::in(const fs::path& folder) {
  return {folder / "data", folder / "ready.json", folder / "record.jsonl"};
}

std::string DesktopStandin::programPath() { return std::string(PLOVANE_BIN_DIR) + "/plovane-desktop-standin"; }

std::vector<std::string> DesktopStandin::arguments(const StandinFiles& files) {
  return {"--data-dir", files.dataDir.string(), "--ready-file", files.readyFile.string(), "--record",
          files.recordFile.string()};
}

DesktopStandin::DesktopStandin(StandinFiles files, NotStarted) : files_(std::move(files)) {}

DesktopStandin::DesktopStandin(StandinFiles files, std::vector<std::string> extra, Milliseconds startLimit)
    : files_(std::move(files)) {
  std::vector<std::string> argv = {programPath()};
  // Reads files_, since the parameter has already been moved from.
  for (auto& a : arguments(files_)) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"--ready-fd", std::to_string(kReadinessDescriptor)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  PipeEnds readiness = closeOnExecPipe();
  if (!readiness.read.valid()) throw std::runtime_error("pipe");
  ChildOptions options;
  options.argv = std::move(argv);
  options.input = Stream::null;
  options.output = Stream::null;
  options.passed = {{readiness.write.get(), kReadinessDescriptor}};
  child_ = std::make_unique<ChildProcess>(std::move(options));
  readiness.write.reset();  // the child holds the only write end: its end tells that it ended
  readiness_ = std::move(readiness.read);
  // The result is not checked here: a failed start throws nothing and shows as up() being false.
  awaitReady(startLimit);
}

DesktopStandin DesktopStandin::startedElsewhere(StandinFiles files) {
  return DesktopStandin(std::move(files), NotStarted{});
}

DesktopStandin::DesktopStandin(DesktopStandin&& other) noexcept
    : files_(std::move(other.files_)),
      child_(std::move(other.child_)),
      readiness_(std::move(other.readiness_)),
      ready_(std::move(other.ready_)) {
  // With no child and no report, pid() of the moved-from object is -1, so its destructor signals
  // nothing.
  other.ready_ = {};
}

DesktopStandin::~DesktopStandin() { stop(SIGTERM); }

bool DesktopStandin::awaitReady(Milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  if (readiness_.valid()) {
    const auto line = readLine(readiness_.get(), deadline);
    // The pipe serves one attempt; a later call goes by the ready file instead.
    readiness_.reset();
    if (!line) return false;
    text = *line;
  } else {
    // The ready file is replaced atomically, so once it exists it is whole.
    const auto present = [&] { return fs::exists(files_.readyFile); };
    // The folder must already exist: without it no watch can be set, and the wait ends at once
    // instead of lasting `limit`.
    if (!awaitInFolder(files_.readyFile.parent_path(), present, limit)) return false;
    text = readText(files_.readyFile);
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return false;
  ready_ = std::move(parsed.get_object());
  return true;
}

pid_t DesktopStandin::pid() const {
  // The reported pid comes first; before any report the child's own is used, and -1 means neither
  // is known.
  if (const json::value* pid = ready_.if_contains("pid")) return static_cast<pid_t>(pid->to_number<std::int64_t>());
  return child_ ? child_->pid() : -1;
}
// at() throws when the key is absent, so call these three only once up() is true.
int DesktopStandin::port() const { return static_cast<int>(ready_.at("port").to_number<std::int64_t>()); }
int DesktopStandin::httpPort() const { return static_cast<int>(ready_.at("httpPort").to_number<std::int64_t>()); }
std::string DesktopStandin::token() const { return std::string(ready_.at("token").as_string()); }

std::vector<json::object> DesktopStandin::recordLines(std::string_view transport) const {
  std::vector<json::object> lines;
  std::istringstream in(readText(files_.recordFile));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value value = json::parse(line, ec);
    if (ec || !value.is_object()) continue;  // a line still being written
    const json::value* kind = value.get_object().if_contains("transport");
    // An empty `transport` keeps every object, even one without that key.
    if (!transport.empty() && (!kind || !kind->is_string() || kind->get_string() != transport)) continue;
    lines.push_back(std::move(value.get_object()));
  }
  return lines;
}

// A child gets 10 seconds to end before SIGKILL. The result is the raw wait status: on Linux, exit
// code 1 gives 256 and death by SIGTERM gives 15. A second call finds neither child nor pid and
// returns 0.
int DesktopStandin::stop(int signal) {
  if (child_) {
    child_->signal(signal);
    auto status = child_->waitExit(std::chrono::seconds(10));
    if (!status) {
      child_->signal(SIGKILL);
      status = child_->waitExit();
    }
    child_.reset();
    ready_ = {};
    return status.value_or(0);
  }
  // Started by another program, in a session of its own: it is not ours to reap.
  const pid_t started = pid();
  // kill() takes 0 or a negative number as a group of processes, and -1 as every process it may
  // signal, so an unknown pid must not reach it.
  if (started > 0) {
    ::kill(started, signal);
    (void)awaitProcessEnd(started, std::chrono::seconds(2));
  }
  // Forgetting the pid keeps the destructor from signalling a number that the system may have
  // given to another process.
  ready_ = {};
  return 0;
}

}  // namespace plovane::testing
