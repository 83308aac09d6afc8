#pragma once
// The one driver for plovane-desktop-standin in tests: starts it (or waits for one that the
// program under test starts), learns its ports and token when it is ready, reads its record,
// and stops it when the test ends.

#include <sys/types.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "plovane/common/unique_fd.h"

namespace plovane::testing {

// Where one stand-in keeps its files.
struct StandinFiles {
  std::filesystem::path dataDir;     // ipc.json goes here
  std::filesystem::path readyFile;   // written once it listens: pid, ports, token
  std::filesystem::path recordFile;  // one JSON line per event

  // dataDir <folder>/data, ready.json and record.jsonl in <folder>.
  static StandinFiles in(const std::filesystem::path& folder);
};

class DesktopStandin {
 public:
  using Milliseconds = std::chrono::milliseconds;

  // The stand-in binary in the build's program folder.
  static std::string programPath();
  // The arguments that point a stand-in at `files`, for a program under test to start it with.
  static std::vector<std::string> arguments(const StandinFiles& files);

  // Starts one now with `extra` options after the file options, and waits until it is ready or
  // has ended (see up()): it reports on a pipe that it inherits.
  explicit DesktopStandin(StandinFiles files, std::vector<std::string> extra = {},
                          Milliseconds startLimit = std::chrono::seconds(20));
  // One that the program under test will start: nothing runs yet; awaitReady() finds it.
  static DesktopStandin startedElsewhere(StandinFiles files);

  DesktopStandin(DesktopStandin&&) noexcept;
  DesktopStandin& operator=(DesktopStandin&&) = delete;
  ~DesktopStandin();

  // Waits until it is ready: for the line on our pipe (whose end without a line means that our
  // child ended), or for the ready file of one started elsewhere. True when ready.
  bool awaitReady(Milliseconds limit = std::chrono::seconds(20));
  bool up() const { return !ready_.empty(); }

  pid_t pid() const;
  int port() const;
  int httpPort() const;
  std::string token() const;
  const boost::json::object& ready() const { return ready_; }
  const StandinFiles& files() const { return files_; }

  // The record's lines, all or those of one transport ("framed", "http").
  std::vector<boost::json::object> recordLines(std::string_view transport = {}) const;

  // Sends `signal` and waits until it has ended; the wait status when it was our child, else 0.
  int stop(int signal = 15);

 private:
  struct NotStarted {};
  DesktopStandin(StandinFiles files, NotStarted);

  StandinFiles files_;
  std::unique_ptr<ChildProcess> child_;  // none when another program started it
  UniqueFd readiness_;                    // our end of the pipe that our child reports on
  boost::json::object ready_;
};

}  // namespace plovane::testing
