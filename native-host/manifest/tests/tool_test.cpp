// The built tool as a user runs it: where its words go, what it admits by default, and how it
// shows a manifest that tries to lie on a terminal.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "plovane/common/file_io.h"
#include "plovane/common/identifiers.h"
#include "plovane/common/utf8.h"
#include "app_bundle.h"
#include "plovane/platform/bundle.h"
#include "plovane/manifest/manifest_document.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;

const std::string kName = "com.plovane.native_host";
const std::string kTool = std::string(PLOVANE_BIN_DIR) + "/plovane-host-manifest";

struct ToolRun {
  int exit;
  std::vector<std::string> out;  // lines
  std::string err;
};

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(profile_);
    fs::create_directories(dir_ / "bin");
    std::ofstream(host_) << "#!/bin/sh\n";
    fs::permissions(host_, fs::perms(0755));
  }

  ToolRun run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kTool);
    testing::ChildOptions options;
    options.argv = arguments;
    options.input = testing::Stream::null;
    options.error = testing::Stream::pipe;
    testing::ChildProcess child(options);
    ToolRun result{};
    while (std::optional<std::string> line = child.readLine()) result.out.push_back(*line);
    result.exit = child.exitCode();
    result.err = child.readError();
    return result;
  }
  void writeManifest(const std::string& text) {
    fs::create_directories(profile_ + "/NativeMessagingHosts");
    std::ofstream(profile_ + "/NativeMessagingHosts/" + kName + ".json") << text;
  }

  testing::TempDir dir_{"plovane-tool"};
  testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  std::string profile_ = (dir_ / "profile").string();
  std::string host_ = (dir_ / "bin" / "host").string();
};

TEST_F(Tool, ErrorsAndUsageGoToStandardErrorOnOneLine) {
  struct Case { std::vector<std::string> arguments; int exit; std::string err; };
  const Case cases[] = {
      {{}, 2, "plovane-host-manifest: no command: install, uninstall or check (--help lists the options)\n"},
      {{"check", "--frob\n\x1b[2Jnicate"}, 2, "plovane-host-manifest: unknown option: --frob\\x0A\\x1B[2Jnicate\n"},
      {{"install", "--host", (dir_ / "bin" / "h\xF6st").string()}, 2,
       "plovane-host-manifest: host not found: " + (dir_ / "bin").string() + "/h\\xF6st\n"},
  };
  for (const Case& c : cases) {
    const ToolRun result = run(c.arguments);
    EXPECT_EQ(result.exit, c.exit);
    EXPECT_EQ(result.out, std::vector<std::string>{});
    EXPECT_EQ(result.err, c.err);
  }
  // A host whose path is not UTF-8 cannot be written into a manifest.
  const std::string latin1 = (dir_ / "bin" / "h\xF6st").string();
  fs::copy_file(host_, latin1);
  const ToolRun result = run({"install", "--host", latin1, "--profile-root", profile_});
  EXPECT_EQ(result.exit, 2);
  EXPECT_EQ(result.err, "plovane-host-manifest: host path is not valid UTF-8: " + (dir_ / "bin").string() + "/h\\xF6st\n");
  EXPECT_FALSE(fs::exists(profile_ + "/NativeMessagingHosts"));
  // Help is asked for: the usage is the report.
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(help.out.empty());
}

TEST_F(Tool, TheProductsExtensionIsAdmittedAndRequiredByDefault) {
  const ToolRun installed = run({"install", "--host", host_, "--profile-root", profile_});
  ASSERT_EQ(installed.exit, 0) << installed.err;
  const boost::json::value manifest =
      boost::json::parse(readWholeFile(profile_ + "/NativeMessagingHosts/" + kName + ".json").value());
  EXPECT_EQ(manifest.at("allowed_origins"),
            boost::json::array({boost::json::string("chrome-extension://" + std::string(kBrowserExtensionIdentifier) + "/")}));

  // Somebody else's extension only: not sound for the product.
  writeManifest(renderManifest({kName, host_, {std::string(32, 'p')}}));
  const ToolRun checked = run({"check", "--json", "--profile-root", profile_});
  EXPECT_EQ(checked.exit, 1);
  ASSERT_EQ(checked.out.size(), 1u);
  const boost::json::value report = boost::json::parse(checked.out[0]);
  const boost::json::value& faults = report.at("places").at(0).at("faults");
  ASSERT_EQ(faults.as_array().size(), 1u) << checked.out[0];
  EXPECT_EQ(faults.at(0).at("code"), "extension-not-allowed");
}

TEST_F(Tool, TheDesktopSideHasAVerdictOfItsOwn) {
  // A sound registration of the real host, and no desktop application behind it: the
  // registration is still called sound, and the desktop side is not.
  const std::string realHost = std::string(PLOVANE_BIN_DIR) + "/plovane-native-host";
  ASSERT_EQ(run({"install", "--host", realHost, "--profile-root", profile_}).exit, 0);
  fs::create_directories(dir_ / "data");
  testing::ScopedEnv data("PLOVANE_USER_DATA_DIR", (dir_ / "data").string());
  const ToolRun checked = run({"check", "--profile-root", profile_});
  EXPECT_EQ(checked.exit, 0);
  ASSERT_GE(checked.out.size(), 2u);
  EXPECT_EQ(checked.out[checked.out.size() - 2], "sound: every installed browser can start the host");
  EXPECT_EQ(checked.out.back().rfind("desktop side: not sound: the host answered 503", 0), 0u) << checked.out.back();
  EXPECT_NE(checked.out.back().find("no descriptor at"), std::string::npos) << checked.out.back();

  const ToolRun json = run({"check", "--json", "--profile-root", profile_});
  ASSERT_EQ(json.out.size(), 1u);
  EXPECT_EQ(boost::json::parse(json.out[0]).at("desktop").at("sound"), false) << json.out[0];
}

TEST_F(Tool, TheDesktopSideNamesWhatTheHostAndTheBridgeWouldStart) {
  // The real host delivered in a bundle whose executable is missing: a /capture would start
  // nothing. The registration stays sound; the desktop side says why no application starts.
  const fs::path app = testing::makeAppBundle(dir_.path());
  fs::remove(app / "Contents/MacOS/Plovane");
  const fs::path host = app / "Contents/MacOS/plovane-native-host";
  fs::copy_file(std::string(PLOVANE_BIN_DIR) + "/plovane-native-host", host);
  ASSERT_EQ(run({"install", "--host", host.string(), "--profile-root", profile_}).exit, 0);
  fs::create_directories(dir_ / "data");
  testing::ScopedEnv data("PLOVANE_USER_DATA_DIR", (dir_ / "data").string());
  testing::ScopedEnv appPath("PLOVANE_APP_PATH", std::nullopt);

  auto lines = [](const std::vector<std::string>& out) {
    std::string text;
    for (const auto& line : out) text += line + "\n";
    return text;
  };
  const std::string missing = app.string() + ": its executable Contents/MacOS/Plovane is missing";
  ToolRun checked = run({"check", "--profile-root", profile_});
  EXPECT_EQ(checked.exit, 0);
  auto has = [&](const std::string& line) {
    return std::find(checked.out.begin(), checked.out.end(), line) != checked.out.end();
  };
  EXPECT_TRUE(has("  the host would start " + missing)) << lines(checked.out);
  EXPECT_TRUE(has("  the Safari bridge in it would open " + missing)) << lines(checked.out);

  // With the desktop application in place, both would start it, and the JSON says which version.
  ASSERT_TRUE(writeFileAtomically((app / "Contents/MacOS/Plovane").string(), "#!/bin/sh\n", 0755));
  const ToolRun json = run({"check", "--json", "--profile-root", profile_});
  ASSERT_EQ(json.out.size(), 1u);
  const boost::json::value place = boost::json::parse(json.out[0]).at("places").at(0);
  EXPECT_EQ(place.at("application").at("version"), "1.4.2") << json.out[0];
  EXPECT_TRUE(place.at("application").at("fault").is_null()) << json.out[0];
  EXPECT_TRUE(place.at("bridgeApplication").at("fault").is_null()) << json.out[0];

  // Another bundle identifier: the host still starts it; the Safari bridge opens nothing.
  ASSERT_TRUE(platform::writeInfoPlist(app, {{"CFBundleIdentifier", std::string("com.example.other")},
                                             {"CFBundleExecutable", std::string("Plovane")}}));
  checked = run({"check", "--profile-root", profile_});
  EXPECT_TRUE(has("  the Safari bridge in it would open nothing: " + app.string() +
                  " has the bundle identifier com.example.other, not com.plovane.desktop"))
      << lines(checked.out);
}

TEST_F(Tool, OutsideTextCannotForgeTheVerdict) {
  // A path with a newline, a forged verdict line and a code that would hide what follows.
  const std::string forged = "sound: every installed browser can start the host";
  writeManifest(renderManifest({kName, "/opt/x\n" + forged + "\n\x1b[8m", {std::string(kBrowserExtensionIdentifier)}}));
  const ToolRun checked = run({"check", "--profile-root", profile_});
  EXPECT_EQ(checked.exit, 1);
  ASSERT_FALSE(checked.out.empty());
  for (const std::string& line : checked.out) {
    EXPECT_NE(line, forged);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(checked.out.back(), "not sound: see the faults above");
  EXPECT_EQ(checked.err, "");

  // A profile root that is not UTF-8 still gives UTF-8 JSON.
  const std::string latin1 = (dir_ / "pr\xF6" "file").string();
  fs::create_directories(latin1);
  const ToolRun json = run({"check", "--json", "--profile-root", latin1});
  EXPECT_EQ(json.exit, 1);
  ASSERT_EQ(json.out.size(), 1u);
  EXPECT_TRUE(isValidUtf8(json.out[0]));
  EXPECT_EQ(boost::json::parse(json.out[0]).at("places").at(0).at("folder").as_string(),
            (dir_ / "pr\xEF\xBF\xBD" "file").string() + "/NativeMessagingHosts");
}

}  // namespace
}  // namespace plovane::manifest
