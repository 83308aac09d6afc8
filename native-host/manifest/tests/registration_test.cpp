// install, uninstall and check over a throw-away home: the real table and files, and a
// recording fake in place of starting the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "plovane/common/file_io.h"
#include "plovane/manifest/manifest_document.h"
#include "plovane/manifest/registration.h"
#include "plovane/manifest/host_probe.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs install, uninstall and check on folders below a temporary directory and compares the
// returned actions, faults and notes with what is on disk. The fixture supplies the roots and a
// host script; no browser counts as installed until a test makes its profile folder or its
// program. Most checks get a FakeProbe, which records what would have been started and gives one
// fixed answer. The test of what root may start uses ProcessHostProbe and a script that leaves a
// mark. Tests that change owners need root and are skipped otherwise.
const std::string kName = "com.plovane.native_host";
// Thirty-two letters from a to p, the form of a Chromium extension id.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

class FakeProbe final : public HostProbe {
 public:
  // Gives one outcome per request, as many as were asked for, all copies of `answer`. Requests are
  // appended, so a probe used for several checks keeps the calls of all of them.
  std::vector<ProbeOutcome> pingAll(const std::vector<ProbeRequest>& requests) override {
    calls.insert(calls.end(), requests.begin(), requests.end());
    return std::vector<ProbeOutcome>(requests.size(), answer);
  }
  std::vector<ProbeRequest> calls;
  // Set this before calling check to play another reply; by default the desktop has answered.
  ProbeOutcome answer{ProbeOutcome::Kind::desktopAnswered, 200, {}};
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are paths only: none of the three folders exists until a test or an install makes it.
    // The last member, the profile root, stays empty; tests that want one set it on a copy.
    roots_ = {(dir_ / "home").string(), (dir_ / "config").string(), (dir_ / "system").string(), std::nullopt};
    host_ = (dir_ / "bin" / "plovane-native-host").string();
    fs::create_directories(dir_ / "bin");
    std::ofstream(host_) << "#!/bin/sh\n";
    // A file made by ofstream has no execute bit, so the mode is set outright.
    fs::permissions(host_, fs::perms(0755));
  }

  // A browser is installed for the user once its profile folder exists.
  void installBrowser(const std::string& profile) { fs::create_directories(roots_.config + "/" + profile); }
  // Takes the profile folder below the config root, not the browser's name in the table: brave is
  // "BraveSoftware/Brave-Browser" here.
  std::string manifestIn(const std::string& profile) const {
    return roots_.config + "/" + profile + "/NativeMessagingHosts/" + kName + ".json";
  }
  // With no names given, install picks the browsers it finds installed, and uninstall goes through
  // the user's folders in the table.
  Where user(std::vector<std::string> browsers = {}) const { return {Os::gnuLinux, Scope::user, roots_, std::move(browsers)}; }
  InstallRequest installRequest(std::vector<std::string> browsers = {}) const {
    return {user(std::move(browsers)), kName, host_, {kId}};
  }
  static std::string read(const std::string& path) { return readWholeFile(path).value(); }

  testing::TempDir dir_{"plovane-registration"};
  Roots roots_;
  std::string host_;
};

// Installs three times over the same folders: the first run writes, the second finds equal files
// and leaves them, the third replaces one that was altered in between.
TEST_F(Registration, InstallWritesIntoInstalledBrowsersOnlyAndIsIdempotent) {
  installBrowser("chromium");
  installBrowser("vivaldi");
  fs::create_directories(roots_.config + "/chromium/NativeMessagingHosts");
  // Another program's manifest in the same folder, which must come through unchanged.
  const std::string neighbour = roots_.config + "/chromium/NativeMessagingHosts/com.other.host.json";
  std::ofstream(neighbour) << "{\"other\":true}";

  const Outcome first = install(installRequest());
  EXPECT_EQ(first.exitStatus, 0);
  ASSERT_EQ(first.actions.size(), 2u);
  for (const Action& a : first.actions) EXPECT_EQ(a.kind, Action::Kind::written) << a.file;
  // Rendered by the same function install's output is held against, so this test is about place
  // and exact bytes, not about the format.
  const std::string expected = renderManifest({kName, host_, {kId}});
  for (const std::string profile : {"chromium", "vivaldi"}) {
    EXPECT_EQ(read(manifestIn(profile)), expected);
    struct stat info {};
    ASSERT_EQ(::stat(manifestIn(profile).c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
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
  // Index 1 is vivaldi: actions follow the table, and brave, which stands between the two, is not
  // installed and yields no action.
  EXPECT_EQ(install(installRequest()).actions[1].kind, Action::Kind::written);
  EXPECT_EQ(read(manifestIn("vivaldi")), expected);
}

TEST_F(Registration, InstallForNamedBrowsersCreatesTheirFolders) {
  // Neither browser has a profile folder yet; naming them is enough. One lies below the config
  // root, the other in its Flatpak folder below the home, so both roots are exercised.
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
  // The note must point to the option that gets round the missing profile folders.
  EXPECT_NE(outcome.note.find("--browser"), std::string::npos);
}

TEST_F(Registration, InstallIntoAProfileRoot) {
  Roots roots = roots_;
  roots.profile = (dir_ / "profile").string();
  InstallRequest request{{Os::gnuLinux, Scope::user, roots, {}}, kName, host_, {kId}};
  // Install makes NativeMessagingHosts by itself but not the profile root around it, so the same
  // request fails now and succeeds once the folder is there.
  EXPECT_EQ(install(request).exitStatus, 1) << "the profile folder does not exist yet";
  fs::create_directories(*roots.profile);
  EXPECT_EQ(install(request).exitStatus, 0);
  EXPECT_TRUE(fs::exists(*roots.profile + "/NativeMessagingHosts/" + kName + ".json"));
}

TEST_F(Registration, InstallSystemWideWithoutRightsIsRefusedClearly) {
  // Root may write whatever the mode bits say, so 0555 would refuse nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "an administrator has the rights";
  fs::create_directories(roots_.system);
  fs::permissions(roots_.system, fs::perms(0555));
  InstallRequest request{{Os::gnuLinux, Scope::system, roots_, {"chromium"}}, kName, host_, {kId}};
  const Outcome outcome = install(request);
  // Given back before the assertions, since a failing ASSERT leaves the test at once and the
  // folder would stay read-only.
  fs::permissions(roots_.system, fs::perms(0755));
  EXPECT_EQ(outcome.exitStatus, 1);
  ASSERT_EQ(outcome.actions.size(), 1u);
  EXPECT_NE(outcome.actions[0].detail.find("no rights to write"), std::string::npos);
}

// Plants three manifests under our file name: one naming this host, one naming another, one that
// cannot be parsed. The file name alone is no ground for removal; the host path inside decides.
TEST_F(Registration, UninstallRemovesOnlyManifestsNamingThisHost) {
  install(installRequest({"chromium", "vivaldi", "brave"}));
  std::ofstream(manifestIn("vivaldi")) << renderManifest({kName, "/opt/other/host", {kId}});
  const std::string brave = manifestIn("BraveSoftware/Brave-Browser");
  std::ofstream(brave) << "not json";
  const std::string neighbour = roots_.config + "/chromium/NativeMessagingHosts/other.json";
  std::ofstream(neighbour) << "x";

  const Outcome outcome = uninstall({user(), kName, host_});
  // Leaving two manifests alone is not a failure.
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_FALSE(fs::exists(manifestIn("chromium")));
  EXPECT_TRUE(fs::exists(manifestIn("vivaldi")));
  EXPECT_TRUE(fs::exists(brave));
  EXPECT_TRUE(fs::exists(neighbour));
  // Folders without a manifest of our name yield no action, so three entries come out of the whole
  // table.
  ASSERT_EQ(outcome.actions.size(), 3u);  // table order: chromium, brave, vivaldi
  EXPECT_EQ(outcome.actions[0].kind, Action::Kind::removed);
  EXPECT_EQ(outcome.actions[1].kind, Action::Kind::leftAlone);
  EXPECT_EQ(outcome.actions[1].detail, "it names no host");
  EXPECT_EQ(outcome.actions[2].kind, Action::Kind::leftAlone);
  EXPECT_EQ(outcome.actions[2].detail, "it names another host: /opt/other/host");

  // The same host under another spelling of its path is still this host.
  install(installRequest({"chromium"}));
  // The manifest holds ".../bin/plovane-native-host" and the request says
  // ".../bin/./plovane-native-host"; the strings differ, the file does not.
  EXPECT_EQ(uninstall({user({"chromium"}), kName, (dir_ / "bin" / "." / "plovane-native-host").string()}).actions[0].kind,
            Action::Kind::removed);
  // The call above has just removed the last one, so there is nothing left to act on.
  EXPECT_EQ(uninstall({user({"chromium"}), kName, host_}).note, "no manifest named " + kName + ".json was found");
}

TEST_F(Registration, CheckReportsEveryFolderAndStartsOnlySoundHosts) {
  installBrowser("chromium");       // sound registration
  installBrowser("vivaldi");        // installed, no manifest
  installBrowser("google-chrome");  // faulty registration
  fs::create_directories(roots_.home + "/.var/app/org.chromium.Chromium/config/chromium");  // sandboxed
  // Vivaldi is left out on purpose so that it stays installed without a manifest. Chrome gets a
  // good one here, which the next line replaces with one whose host path is relative.
  install(installRequest({"chromium", "chrome", "chromium-flatpak"}));
  std::ofstream(manifestIn("google-chrome")) << renderManifest({kName, "plovane-native-host", {kId}});

  FakeProbe probe;
  const CheckReport report = check({Os::gnuLinux, roots_, kName, {kId}}, probe);
  EXPECT_FALSE(report.sound);
  // The report lists user and system folders of the same browser as separate places, so the name
  // alone would mix the two scopes.
  auto faultsOf = [&](const std::string& browser, Scope scope) {
    std::vector<std::string> out;
    for (const PlaceReport& p : report.places)
      if (p.place.browser == browser && p.place.scope == scope)
        for (const Finding& f : p.findings) out.emplace_back(faultCode(f.fault));
    return out;
  };
  // Whole lists are compared, so an extra fault fails as surely as a missing one.
  EXPECT_EQ(faultsOf("chromium", Scope::user), std::vector<std::string>{});
  EXPECT_EQ(faultsOf("vivaldi", Scope::user), std::vector<std::string>{"no-manifest"});
  EXPECT_EQ(faultsOf("chrome", Scope::user), std::vector<std::string>{"path-relative"});
  EXPECT_EQ(faultsOf("chromium-flatpak", Scope::user), std::vector<std::string>{"sandboxed"});
  EXPECT_EQ(faultsOf("brave", Scope::user), std::vector<std::string>{});  // not installed, nothing there
  // Each folder of both scopes has its entry, installed or not; a browser that is absent simply
  // has no findings.
  EXPECT_EQ(report.places.size(), placesFor(Os::gnuLinux, Scope::user, roots_).size() + placesFor(Os::gnuLinux, Scope::system, roots_).size());

  // Only the sound manifest's host was started, as the browser would start it.
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].hostPath, host_);
  // The id asked for in the check comes back as the origin, with the trailing slash.
  EXPECT_EQ(probe.calls[0].origin, "chrome-extension://" + kId + "/");
}

// What counts is that the host replied. A 503 for a desktop that is not running still shows that
// the browser can start the host, so the registration is sound; silence is the fault.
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
    // The registration on disk stays the same throughout; only the played answer changes.
    FakeProbe probe;
    probe.answer = c.answer;
    const CheckReport report = check({Os::gnuLinux, roots_, kName, {}}, probe);
    EXPECT_EQ(report.sound, c.sound) << c.answer.status;
    std::vector<std::string> faults;
    for (const PlaceReport& p : report.places)
      for (const Finding& f : p.findings) faults.emplace_back(faultCode(f.fault));
    EXPECT_EQ(faults, c.faults) << c.answer.status;
  }
  // An administrator's check of a system-wide install looks at the system-wide folders only.
  FakeProbe systemProbe;
  const CheckReport systemWide =
      check({Os::gnuLinux, roots_, kName, {}, CheckRequest::Folders::systemWideOnly}, systemProbe);
  // The user's chromium manifest is still in place, but its folder must not appear in this report.
  EXPECT_EQ(systemWide.places.size(), placesFor(Os::gnuLinux, Scope::system, roots_).size());
  EXPECT_FALSE(systemWide.sound) << "no browser installed system-wide";
  // Had the user's manifest been read, its host would have been started here.
  EXPECT_TRUE(systemProbe.calls.empty());

  // With no browser installed at all nothing can start the host.
  fs::remove_all(roots_.config);
  FakeProbe probe;
  EXPECT_FALSE(check({Os::gnuLinux, roots_, kName, {}}, probe).sound);
}

// Asks the system for the id because it is not the same everywhere; 65534 serves when there is no
// such account.
uid_t nobody() {
  const passwd* entry = ::getpwnam("nobody");
  return entry ? entry->pw_uid : 65534;
}

// Takes the uid so that the same helper can hand a file back to root with 0. It does not descend
// into folders: what lies inside keeps its owner.
void giveTo(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path; }

// Flattens the findings in the order of the places, so one expected list states every fault and
// rules out others.
std::vector<std::string> faultCodes(const CheckReport& report) {
  std::vector<std::string> faults;
  for (const PlaceReport& p : report.places)
    for (const Finding& f : p.findings) faults.emplace_back(faultCode(f.fault));
  return faults;
}

// Run as root, the check must start nothing that an ordinary user could have changed: the
// host's script leaves a mark when it runs.
TEST_F(Registration, CheckStartsNoHostThatAnotherUserCouldHaveChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  const std::string mark = (dir_ / "started").string();
  // The mark shows whether the script ran, independently of what the report says about it.
  std::ofstream(host_) << "#!/bin/sh\ntouch " << mark << "\n";
  const std::string bin = (dir_ / "bin").string();
  const std::string profile = (dir_ / "profile").string();
  const std::string folder = profile + "/NativeMessagingHosts";
  const std::string manifest = folder + "/" + kName + ".json";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string because;  // the start of the reason given; empty: the host is started
  };
  // Matched as a prefix, so the uid that follows the name need not be spelt out.
  const std::string byNobody = " is owned by user nobody";
  // Each case spoils one thing on the way to the host or to the manifest, and the reason must name
  // exactly that. With the profile given away, for example, the folder and manifest below it are
  // still root's, so the profile is what must be named.
  const Case cases[] = {
      {"everything root's", [] {}, ""},
      {"the host planted by another user", [&] { giveTo(host_, nobody()); }, "the host could have been changed by another user: " + host_ + byNobody},
      {"the host writable by its group", [&] { fs::permissions(host_, fs::perms(0775)); }, "the host could have been changed by another user: " + host_ + " is writable by its group"},
      {"the host writable by everyone", [&] { fs::permissions(host_, fs::perms(0757)); }, "the host could have been changed by another user: " + host_ + " is writable by every user"},
      {"the host's folder another user's", [&] { giveTo(bin, nobody()); }, "the host could have been changed by another user: " + bin + byNobody},
      {"the host's folder writable by everyone", [&] { fs::permissions(bin, fs::perms(0777)); }, "the host could have been changed by another user: " + bin + " is writable by every user"},
      {"the manifest another user's", [&] { giveTo(manifest, nobody()); }, "the manifest could have been changed by another user: " + manifest + byNobody},
      {"the manifest writable by its group", [&] { fs::permissions(manifest, fs::perms(0664)); }, "the manifest could have been changed by another user: " + manifest + " is writable by its group"},
      {"the manifest's folder another user's", [&] { giveTo(folder, nobody()); }, "the manifest could have been changed by another user: " + folder + byNobody},
      {"the profile another user's", [&] { giveTo(profile, nobody()); }, "the manifest could have been changed by another user: " + profile + byNobody},
  };
  Roots roots = roots_;
  roots.profile = profile;
  for (const Case& c : cases) {
    // Building the profile afresh wipes whatever the last case did to the manifest, its folder or
    // the profile itself.
    fs::remove_all(profile);
    fs::create_directories(profile);
    InstallRequest request{{Os::gnuLinux, Scope::user, roots, {}}, kName, host_, {kId}};
    ASSERT_EQ(install(request).exitStatus, 0) << c.what;
    // The host and its folder lie outside the profile and outlast the removal above, so their
    // owners and modes are put back by hand.
    giveTo(host_, 0);
    giveTo(bin, 0);
    fs::permissions(host_, fs::perms(0755));
    fs::permissions(bin, fs::perms(0755));
    // The first case leaves the mark behind; without this the next one would look as if its host
    // had been started.
    fs::remove(mark);
    // Must follow the install, which creates the manifest and folder that some cases change, and
    // the resets, which would undo the planting.
    c.plant();

    ProcessHostProbe probe(5000ms);
    const CheckReport report = check({Os::gnuLinux, roots, kName, {kId}}, probe);
    // With a profile root set, the profile's own folder heads the list.
    const PlaceReport& place = report.places.at(0);
    if (c.because.empty()) {
      EXPECT_TRUE(fs::exists(mark)) << c.what;
      // The script ends without replying, so this case asks only whether it was started and
      // reported on, not whether the verdict is sound.
      EXPECT_TRUE(place.host.has_value()) << c.what;
      continue;
    }
    EXPECT_FALSE(fs::exists(mark)) << c.what << ": the host was started";
    EXPECT_FALSE(place.host.has_value()) << c.what;
    // The reason goes into `notProbed`, apart from the findings, and so does not count as a fault.
    EXPECT_TRUE(place.notProbed.value_or("").starts_with(c.because)) << c.what << ": " << place.notProbed.value_or("(probed)");
    // Not started is not broken.
    EXPECT_EQ(faultCodes(report), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(report.sound) << c.what;
  }
}

TEST_F(Registration, AsRootInstallWritesThroughNoFolderAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  // A home of another user, HOME pointing at it: no root-owned folder is left in it.
  fs::create_directories(roots_.config);
  fs::create_directories(roots_.home);
  // Home and config are separate folders in this fixture, so each has to be given away.
  giveTo(roots_.home, nobody());
  giveTo(roots_.config, nobody());
  Outcome outcome = install(installRequest({"chromium"}));
  EXPECT_EQ(outcome.exitStatus, 1);
  ASSERT_EQ(outcome.actions.size(), 1u);
  EXPECT_NE(outcome.actions[0].detail.find(roots_.config + " is owned by user nobody"), std::string::npos)
      << outcome.actions[0].detail;
  // The refusal comes before anything is made: not even the browser's folder is left behind.
  EXPECT_FALSE(fs::exists(roots_.config + "/chromium"));

  // NativeMessagingHosts as a link to elsewhere is refused, not followed, and so is removing
  // through it.
  giveTo(roots_.home, 0);
  // With both folders root's again, the link is the one thing left to object to.
  giveTo(roots_.config, 0);
  fs::create_directories(roots_.config + "/chromium");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", roots_.config + "/chromium/NativeMessagingHosts");
  outcome = install(installRequest({"chromium"}));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.actions.at(0).detail.find("NativeMessagingHosts is a link"), std::string::npos)
      << outcome.actions[0].detail;
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // This manifest names our host and would be removed if the link were followed, so its survival
  // shows that uninstall stopped at the link.
  std::ofstream(dir_ / "elsewhere" / (kName + ".json")) << renderManifest({kName, host_, {kId}});
  outcome = uninstall({user({"chromium"}), kName, host_});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / (kName + ".json")));
}

TEST_F(Registration, ABrowserInstalledSystemWideCountsForTheUser) {
  // The program lies below the system root and the user has no profile folder for it, so the
  // program alone must make chromium count as installed.
  const std::string program = roots_.system + "/usr/lib/chromium/chromium";
  fs::create_directories(fs::path(program).parent_path());
  // An empty file will do: its presence is what counts, not its contents or mode.
  std::ofstream(program) << "";
  const Outcome outcome = install(installRequest());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.note;
  EXPECT_TRUE(fs::exists(manifestIn("chromium")));
  EXPECT_FALSE(fs::exists(roots_.config + "/google-chrome"));
}

// Goes through four states of the same two folders: a manifest in the system folder only, a broken
// one in the profile before it, a sound one before a broken one, and none in either.
TEST_F(Registration, WithAProfileRootTheSystemFoldersAreReadToo) {
  Roots roots = roots_;
  roots.profile = (dir_ / "profile").string();
  fs::create_directories(*roots.profile);
  const std::string systemFolder = roots_.system + "/etc/chromium/native-messaging-hosts";
  // Uses the fixture's roots, which have no profile, so that the manifest goes to the system
  // folder.
  install({{Os::gnuLinux, Scope::system, roots_, {"chromium"}}, kName, host_, {kId}});
  ASSERT_TRUE(fs::exists(systemFolder + "/" + kName + ".json"));

  FakeProbe probe;
  CheckReport report = check({Os::gnuLinux, roots, kName, {kId}}, probe);
  EXPECT_TRUE(report.sound) << "a manifest only in the system folder is found";
  // A profile root replaces the user's whole table with a single place; the system folders follow
  // it.
  ASSERT_EQ(report.places.size(), 1 + placesFor(Os::gnuLinux, Scope::system, roots_).size());
  EXPECT_EQ(report.places[0].place.browser, kProfileBrowser);
  // Counted at this stage only: the probe is used again below and keeps adding to its calls.
  EXPECT_EQ(probe.calls.size(), 1u);

  // A broken manifest in the profile comes first and hides the good one.
  fs::create_directories(*roots.profile + "/NativeMessagingHosts");
  std::ofstream(*roots.profile + "/NativeMessagingHosts/" + kName + ".json") << "{";
  report = check({Os::gnuLinux, roots, kName, {kId}}, probe);
  EXPECT_FALSE(report.sound);
  // The system manifest is still good, yet it neither saves the verdict nor adds a finding.
  EXPECT_EQ(faultCodes(report), std::vector<std::string>{"not-json"});

  // The other way round: a sound profile manifest shadows a broken system-wide one, which the
  // browser never gets to; that one is a note, not a failure.
  install({{Os::gnuLinux, Scope::user, roots, {}}, kName, host_, {kId}});
  std::ofstream(systemFolder + "/" + kName + ".json") << "{";
  report = check({Os::gnuLinux, roots, kName, {kId}}, probe);
  EXPECT_TRUE(report.sound);
  const auto shadowed = std::find_if(report.places.begin(), report.places.end(),
                                     [](const PlaceReport& place) { return place.shadowedBy.has_value(); });
  ASSERT_NE(shadowed, report.places.end());
  EXPECT_EQ(shadowed->place.folder, systemFolder);
  // The shadowed place names the folder that is read instead of it, here the profile's.
  EXPECT_EQ(*shadowed->shadowedBy, report.places[0].place.folder);

  // Neither folder holds one: the profile's browser has none.
  fs::remove_all(*roots.profile + "/NativeMessagingHosts");
  fs::remove_all(systemFolder);
  report = check({Os::gnuLinux, roots, kName, {kId}}, probe);
  EXPECT_FALSE(report.sound);
  // One fault in all, although several folders lack a manifest: they are searched on behalf of one
  // browser.
  EXPECT_EQ(faultCodes(report), std::vector<std::string>{"no-manifest"});
}

}  // namespace
}  // namespace plovane::manifest
