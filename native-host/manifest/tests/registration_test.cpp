// install, uninstall and check over a throw-away home: the real table and files, and a
// recording fake in place of starting the host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plovane/common/file_io.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/manifest/registration.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;

const std::string kName = "com.plovane.native_host";
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

class FakeProbe final : public HostProbe {
 public:
  ProbeOutcome ping(const ProbeRequest& request) override {
    calls.push_back(request);
    return answer;
  }
  std::vector<ProbeRequest> calls;
  ProbeOutcome answer{ProbeOutcome::Kind::desktopAnswered, 200, {}};
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = {(dir_ / "home").string(), (dir_ / "config").string(), (dir_ / "system").string(), std::nullopt};
    host_ = (dir_ / "bin" / "plovane-native-host").string();
    fs::create_directories(dir_ / "bin");
    std::ofstream(host_) << "#!/bin/sh\n";
    fs::permissions(host_, fs::perms(0755));
  }

  // A browser is installed for the user once its profile folder exists.
  void installBrowser(const std::string& profile) { fs::create_directories(roots_.config + "/" + profile); }
  std::string manifestIn(const std::string& profile) const {
    return roots_.config + "/" + profile + "/NativeMessagingHosts/" + kName + ".json";
  }
  Where user(std::vector<std::string> browsers = {}) const { return {Os::linux, Scope::user, roots_, std::move(browsers)}; }
  InstallRequest installRequest(std::vector<std::string> browsers = {}) const {
    return {user(std::move(browsers)), kName, host_, {kId}};
  }
  static std::string read(const std::string& path) { return readWholeFile(path).value(); }

  testing::TempDir dir_{"plovane-registration"};
  Roots roots_;
  std::string host_;
};

TEST_F(Registration, InstallWritesIntoInstalledBrowsersOnlyAndIsIdempotent) {
  installBrowser("chromium");
  installBrowser("vivaldi");
  fs::create_directories(roots_.config + "/chromium/NativeMessagingHosts");
  const std::string neighbour = roots_.config + "/chromium/NativeMessagingHosts/com.other.host.json";
  std::ofstream(neighbour) << "{\"other\":true}";

  const Outcome first = install(installRequest());
  EXPECT_EQ(first.exitStatus, 0);
  ASSERT_EQ(first.actions.size(), 2u);
  for (const Action& a : first.actions) EXPECT_EQ(a.kind, Action::Kind::written) << a.file;
  const std::string expected = renderManifest({kName, host_, {kId}});
  for (const std::string profile : {"chromium", "vivaldi"}) {
    EXPECT_EQ(read(manifestIn(profile)), expected);
    struct stat info {};
    ASSERT_EQ(::stat(manifestIn(profile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  EXPECT_FALSE(fs::exists(roots_.config + "/google-chrome"));
  EXPECT_EQ(read(neighbour), "{\"other\":true}");

  const Outcome second = install(installRequest());
  EXPECT_EQ(second.exitStatus, 0);
  for (const Action& a : second.actions) EXPECT_EQ(a.kind, Action::Kind::unchanged) << a.file;
  EXPECT_EQ(read(manifestIn("chromium")), expected);
  // Nothing else appeared in the folder (no temporary file left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(roots_.config + "/chromium/NativeMessagingHosts"), fs::directory_iterator()), 2);

  // A stale manifest is replaced.
  std::ofstream(manifestIn("vivaldi")) << "stale";
  EXPECT_EQ(install(installRequest()).actions[1].kind, Action::Kind::written);
  EXPECT_EQ(read(manifestIn("vivaldi")), expected);
}

TEST_F(Registration, InstallForNamedBrowsersCreatesTheirFolders) {
  const Outcome outcome = install(installRequest({"brave", "chrome-flatpak"}));
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(fs::exists(manifestIn("BraveSoftware/Brave-Browser")));
  EXPECT_TRUE(fs::exists(roots_.home + "/.var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts/" + kName + ".json"));
  EXPECT_FALSE(fs::exists(roots_.config + "/chromium"));
}

TEST_F(Registration, InstallWithNoBrowserInstalledSaysSoAndFails) {
  const Outcome outcome = install(installRequest());
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_TRUE(outcome.actions.empty());
  EXPECT_NE(outcome.note.find("--browser"), std::string::npos);
}

TEST_F(Registration, InstallIntoAProfileRoot) {
  Roots roots = roots_;
  roots.profile = (dir_ / "profile").string();
  InstallRequest request{{Os::linux, Scope::user, roots, {}}, kName, host_, {kId}};
  EXPECT_EQ(install(request).exitStatus, 1) << "the profile folder does not exist yet";
  fs::create_directories(*roots.profile);
  EXPECT_EQ(install(request).exitStatus, 0);
  EXPECT_TRUE(fs::exists(*roots.profile + "/NativeMessagingHosts/" + kName + ".json"));
}

TEST_F(Registration, InstallSystemWideWithoutRightsIsRefusedClearly) {
  if (::geteuid() == 0) GTEST_SKIP() << "an administrator has the rights";
  fs::create_directories(roots_.system);
  fs::permissions(roots_.system, fs::perms(0555));
  InstallRequest request{{Os::linux, Scope::system, roots_, {"chromium"}}, kName, host_, {kId}};
  const Outcome outcome = install(request);
  fs::permissions(roots_.system, fs::perms(0755));
  EXPECT_EQ(outcome.exitStatus, 1);
  ASSERT_EQ(outcome.actions.size(), 1u);
  EXPECT_NE(outcome.actions[0].detail.find("no rights to write"), std::string::npos);
}

TEST_F(Registration, UninstallRemovesOnlyManifestsNamingThisHost) {
  install(installRequest({"chromium", "vivaldi", "brave"}));
  std::ofstream(manifestIn("vivaldi")) << renderManifest({kName, "/opt/other/host", {kId}});
  const std::string brave = manifestIn("BraveSoftware/Brave-Browser");
  std::ofstream(brave) << "not json";
  const std::string neighbour = roots_.config + "/chromium/NativeMessagingHosts/other.json";
  std::ofstream(neighbour) << "x";

  const Outcome outcome = uninstall({user(), kName, host_});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_FALSE(fs::exists(manifestIn("chromium")));
  EXPECT_TRUE(fs::exists(manifestIn("vivaldi")));
  EXPECT_TRUE(fs::exists(brave));
  EXPECT_TRUE(fs::exists(neighbour));
  ASSERT_EQ(outcome.actions.size(), 3u);  // table order: chromium, brave, vivaldi
  EXPECT_EQ(outcome.actions[0].kind, Action::Kind::removed);
  EXPECT_EQ(outcome.actions[1].kind, Action::Kind::leftAlone);
  EXPECT_EQ(outcome.actions[1].detail, "it names no host");
  EXPECT_EQ(outcome.actions[2].kind, Action::Kind::leftAlone);
  EXPECT_EQ(outcome.actions[2].detail, "it names another host: /opt/other/host");

  // The same host under another spelling of its path is still this host.
  install(installRequest({"chromium"}));
  EXPECT_EQ(uninstall({user({"chromium"}), kName, (dir_ / "bin" / "." / "plovane-native-host").string()}).actions[0].kind,
            Action::Kind::removed);
  EXPECT_EQ(uninstall({user({"chromium"}), kName, host_}).note, "no manifest named " + kName + ".json was found");
}

TEST_F(Registration, CheckReportsEveryFolderAndStartsOnlySoundHosts) {
  installBrowser("chromium");       // sound registration
  installBrowser("vivaldi");        // installed, no manifest
  installBrowser("google-chrome");  // faulty registration
  fs::create_directories(roots_.home + "/.var/app/org.chromium.Chromium/config/chromium");  // sandboxed
  install(installRequest({"chromium", "chrome", "chromium-flatpak"}));
  std::ofstream(manifestIn("google-chrome")) << renderManifest({kName, "plovane-native-host", {kId}});

  FakeProbe probe;
  const CheckReport report = check({Os::linux, roots_, kName, {kId}}, probe);
  EXPECT_FALSE(report.sound);
  auto faultsOf = [&](const std::string& browser, Scope scope) {
    std::vector<std::string> out;
    for (const PlaceReport& p : report.places)
      if (p.place.browser == browser && p.place.scope == scope)
        for (const Finding& f : p.findings) out.emplace_back(faultCode(f.fault));
    return out;
  };
  EXPECT_EQ(faultsOf("chromium", Scope::user), std::vector<std::string>{});
  EXPECT_EQ(faultsOf("vivaldi", Scope::user), std::vector<std::string>{"no-manifest"});
  EXPECT_EQ(faultsOf("chrome", Scope::user), std::vector<std::string>{"path-relative"});
  EXPECT_EQ(faultsOf("chromium-flatpak", Scope::user), std::vector<std::string>{"sandboxed"});
  EXPECT_EQ(faultsOf("brave", Scope::user), std::vector<std::string>{});  // not installed, nothing there
  EXPECT_EQ(report.places.size(), placesFor(Os::linux, Scope::user, roots_).size() + placesFor(Os::linux, Scope::system, roots_).size());

  // Only the sound manifest's host was started, as the browser would start it.
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].hostPath, host_);
  EXPECT_EQ(probe.calls[0].origin, "chrome-extension://" + kId + "/");
}

TEST_F(Registration, CheckVerdictFollowsTheHostsAnswer) {
  installBrowser("chromium");
  install(installRequest({"chromium"}));
  struct Case { ProbeOutcome answer; bool sound; std::vector<std::string> faults; };
  const Case cases[] = {
      {{ProbeOutcome::Kind::desktopAnswered, 200, {}}, true, {}},
      {{ProbeOutcome::Kind::desktopNotRunning, 503, {}}, true, {}},
      {{ProbeOutcome::Kind::noAnswer, 0, "the host ended without a reply"}, false, {"host-no-answer"}},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.answer = c.answer;
    const CheckReport report = check({Os::linux, roots_, kName, {}}, probe);
    EXPECT_EQ(report.sound, c.sound) << c.answer.status;
    std::vector<std::string> faults;
    for (const PlaceReport& p : report.places)
      for (const Finding& f : p.findings) faults.emplace_back(faultCode(f.fault));
    EXPECT_EQ(faults, c.faults) << c.answer.status;
  }
  // With no browser installed at all nothing can start the host.
  fs::remove_all(roots_.config);
  FakeProbe probe;
  EXPECT_FALSE(check({Os::linux, roots_, kName, {}}, probe).sound);
}

}  // namespace
}  // namespace plovane::manifest
