// The Node example against the real companions: the host and PlovaneSafari reach it end to end,
// and plovane-doctor passes it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "doctor_run.h"
#include "e2e_support.h"
#include "plovane/common/file_io.h"
#include "plovane/host/frame.h"
#include "app_bundle.h"
#include "temp_dir.h"

namespace plovane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The example, started with its descriptor in `dataDir`; stopped with SIGTERM when the test ends.
class NodeDesktop {
 public:
  // Waits up to 20 seconds for the descriptor to appear and reports no failure of its own, so each
  // test asserts up() before it goes on.
  explicit NodeDesktop(const fs::path& dataDir) : descriptor_(dataDir / "ipc.json") {
    ChildOptions options;
    options.argv = {PLOVANE_NODE, PLOVANE_EXAMPLE_DIR "/desktop.mjs", "--data-dir", dataDir.string()};
    options.input = Stream::null;
    options.output = Stream::null;
    // Piped rather than discarded, because stop() hands this text to error().
    options.error = Stream::pipe;
    child_ = std::make_unique<ChildProcess>(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(descriptor_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  // Does nothing more when the test has already called stop(), since that call let go of the
  // child.
  ~NodeDesktop() { stop(); }

  // Looks only for the file, not at the process: a descriptor left by an earlier instance would
  // count as up.
  bool up() const { return fs::exists(descriptor_); }
  // Empty when the descriptor cannot be read; text that is not JSON, or has no string token,
  // throws.
  std::string token() const {
    auto text = readWholeFile(descriptor_.string());
    return text ? std::string(json::parse(*text).at("token").as_string()) : std::string();
  }
  // Stops it; its exit status, and what it wrote on standard error.
  int stop() {
    // A repeated call returns the status kept from the first one.
    if (!child_) return status_;
    child_->signal(SIGTERM);
    // The status and the error text are both taken before the child object is destroyed below.
    status_ = child_->exitCode();
    error_ = child_->readError();
    child_.reset();
    return status_;
  }
  const std::string& error() const { return error_; }

 private:
  fs::path descriptor_;
  std::unique_ptr<ChildProcess> child_;
  // Stays -1 until stop() has collected the real exit status.
  int status_ = -1;
  std::string error_;
};

TEST(DesktopNodeExample, TheHostReachesIt) {
  TempDir dir("desktop-node");
  NodeDesktop desktop(dir / "data");
  ASSERT_TRUE(desktop.up());

  ChildOptions options;
  options.argv = {std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  // The same folder the example was given as --data-dir, which is how the host comes to its
  // ipc.json.
  options.environment = {"PLOVANE_USER_DATA_DIR=" + (dir / "data").string(), "PATH=/usr/bin:/bin"};
  ChildProcess host(std::move(options));
  for (const char* message : {R"({"route":"/ping"})", R"({"route":"/capture","body":{"url":"https://example.com/a"}})"}) {
    const std::string payload = message;
    // The length counts the payload alone: {"route":"/ping"} is announced as 17, and its 17 bytes
    // follow the header.
    ASSERT_TRUE(host.write(host::encodeFrameLength(static_cast<std::uint32_t>(payload.size())) + payload));
    auto header = host.readExactly(4);
    ASSERT_TRUE(header);
    auto reply = host.readExactly(host::decodeFrameLength(reinterpret_cast<const unsigned char*>(header->data())));
    ASSERT_TRUE(reply);
    const json::object record = json::parse(*reply).as_object();
    EXPECT_EQ(record.at("status").as_int64(), 200) << *reply;
    // The reply carries its body as a string of JSON text, so it takes a second parse to reach
    // "ok".
    const json::object body = json::parse(record.at("body").as_string()).as_object();
    EXPECT_EQ(body.at("ok").as_bool(), true) << *reply;
  }
  // End of input is what lets the host finish; it has to come before the wait for its exit status.
  host.closeInput();
  EXPECT_EQ(host.exitCode(), 0);
}

TEST(DesktopNodeExample, SafariReachesIt) {
  PLOVANE_REQUIRE_ISOLATION();
  safari::e2e::Installation installation;
  // Uses the installation's own data folder, and is up before the extension starts, so that the
  // bridge finds a live descriptor.
  NodeDesktop desktop(installation.dataDir());
  ASSERT_TRUE(desktop.up());
  auto extension = installation.start();
  const auto version = safari::e2e::roundTrip(*extension, R"({"route":"/version","method":"GET"})", 1);
  EXPECT_EQ(version.status, 200);
  // Compared as text, so member order and spacing count too.
  EXPECT_EQ(version.body, R"({"ok":true,"version":"1.0.0"})");
  const auto capture =
      safari::e2e::roundTrip(*extension, R"({"route":"/capture","method":"POST","body":{"url":"u"}})", 2);
  EXPECT_EQ(capture.status, 200);
  EXPECT_EQ(capture.body, R"({"ok":true,"route":"/capture","received":{"url":"u"}})");
  extension->closeInput();
}

// The doctor's checks as docs/desktop-contract.md lists them, in its order.
std::vector<std::string> checksOnThePage() {
  // Two levels up from examples/desktop-node is the root that holds docs. A page that cannot be
  // opened reads as empty text and gives an empty list.
  std::ifstream in(fs::path(PLOVANE_EXAMPLE_DIR).parent_path().parent_path() / "docs/desktop-contract.md");
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  const std::string lead = "`desktop` runs these checks, in this order:";
  const auto start = text.find(lead);
  if (start == std::string::npos) return {};
  const auto end = text.find("\n\n", start);
  // Starts after the lead, whose own `desktop` in backticks would otherwise match as a check. With
  // no blank line after the list, substr simply runs to the end of the page.
  const std::string list = text.substr(start + lead.size(), end - start - lead.size());
  std::vector<std::string> ids;
  static const std::regex item("`([a-z-]+)`");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

// The example delivered as the page describes: Plovane.app starting it, with the host and the
// Safari extension inside. Returns the host's path.
fs::path deliverInBundle(const fs::path& folder) {
  // The bundle's program is a shell script that uses exec, so Node takes over the shell's process
  // and receives signals directly; "$@" passes the arguments on unchanged.
  const fs::path app = testing::makeAppBundle(
      folder, {"com.plovane.desktop", "1.0.0", "#!/bin/sh\nexec '" PLOVANE_NODE "' '" PLOVANE_EXAMPLE_DIR "/desktop.mjs' \"$@\"\n"});
  fs::copy_file(std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", app / "Contents/MacOS/plovane-native-host");
  return app / "Contents/MacOS/plovane-native-host";
}

TEST(DesktopNodeExample, TheDoctorPassesEveryCheckThePageLists) {
  TempDir dir("desktop-node");
  NodeDesktop desktop(dir / "data");
  ASSERT_TRUE(desktop.up());
  const DoctorRun run = runDoctor(
      {"desktop", "--data-dir", (dir / "data").string(), "--host", deliverInBundle(dir.path()).string(), "--json"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{}) << run.out;
  // If the descriptor could not be read, token() would be empty and found at position 0, so this
  // fails rather than passing unnoticed.
  EXPECT_EQ(run.out.find(desktop.token()), std::string::npos);
  const json::object report = run.report();
  ASSERT_TRUE(report.contains("checks")) << run.out;
  std::vector<std::string> ran;
  for (const auto& check : report.at("checks").as_array())
    ran.emplace_back(check.as_object().at("id").as_string());
  // Compares order and repeats as well as names, so a check added, dropped or moved on one side
  // alone fails here.
  EXPECT_EQ(ran, checksOnThePage());
}

TEST(DesktopNodeExample, RemovesItsDescriptorOnExitOnlyWhileItIsItsOwn) {
  TempDir dir("desktop-node");
  const fs::path descriptor = dir / "data" / "ipc.json";
  {
    NodeDesktop desktop(dir / "data");
    ASSERT_TRUE(desktop.up());
    const auto mode = fs::status(descriptor).permissions();
    // Any group or other bit fails: 0644 leaves 0044 after the mask, while 0600 leaves nothing.
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(desktop.stop(), 0);
    // Filled by stop(), so it means something only after that call.
    EXPECT_EQ(desktop.error(), "");
    EXPECT_FALSE(fs::exists(descriptor));
  }
  {
    // Relies on the first block having left no descriptor; otherwise up() could be true before
    // this instance had written its own.
    NodeDesktop desktop(dir / "data");
    ASSERT_TRUE(desktop.up());
    const std::string newer = R"({"version":1,"port":1,"httpPort":2,"pid":3,"token":"newer"})";
    // Stands in for a second instance taking over the descriptor while the first still runs.
    ASSERT_TRUE(writeFileAtomically(descriptor.string(), newer, 0600));
    EXPECT_EQ(desktop.stop(), 0);
    auto left = readWholeFile(descriptor.string());
    ASSERT_TRUE(left) << "a newer instance's descriptor was removed";
    EXPECT_EQ(*left, newer);
  }
}

}  // namespace
}  // namespace plovane::testing
