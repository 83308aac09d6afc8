// plovane-doctor desktop against the desktop stand-in: normal, and with one fault at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>

#include "check_ids.h"
#include "desktop_standin.h"
#include "doctor_run.h"
#include "plovane/common/file_io.h"
#include "app_bundle.h"
#include "plovane/platform/bundle.h"
#include "temp_dir.h"

namespace plovane::testing {
namespace {

namespace fs = std::filesystem;

// Failing lists built from these ids are compared with failedIds() as whole vectors, so the ids
// must stand in the order the report gives them.
const std::vector<std::string> kFramedChecks = {"framed-answers", "framed-token-refused", "framed-loopback-only",
                                                "framed-survives-garbage"};
const std::vector<std::string> kHttpChecks = {"http-answers", "http-secret-refused", "http-loopback-only"};

// `first` is taken by value, so appending to it leaves the shared constants untouched and lets
// calls nest, as the "no-descriptor" case does to join three groups in report order.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// `failing` and `contractBroken` are independent: "descriptor-0644" expects descriptor-private to
// fail and still exit status 0, while "token-mismatch" expects one failed check and status 1.
struct FaultCase {
  const char* mode;                   // --misbehave; empty for a normal stand-in
  std::vector<std::string> failing;   // the checks that must fail, in report order
  bool contractBroken;                // exit status 1
};

// A delivered application: Plovane.app with its executable, the host in Contents/MacOS and the
// Safari extension in Contents/PlugIns. Returns the host's path.
fs::path soundBundle(const fs::path& folder) {
  // The host is a stub script with its executable bit set, written into the bundle makeAppBundle
  // has laid out. A failed write is reported with EXPECT, since ASSERT macros return nothing and
  // cannot stand in a function that returns a path.
  const fs::path app = makeAppBundle(folder);
  EXPECT_TRUE(writeFileAtomically((app / "Contents/MacOS/plovane-native-host").string(), "#!/bin/sh\n", 0755));
  return app / "Contents/MacOS/plovane-native-host";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// FaultCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << (*c.mode ? c.mode : "normal"); }

class DoctorAgainstStandin : public ::testing::TestWithParam<FaultCase> {};

// Names and contents of every file below `folder`.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // The iterator lists a link to a directory but does not walk into it, so files behind such a
  // link are not part of the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // A link is recorded by its target path, not by what it points to, so replacing a linked
    // descriptor with a regular file shows up as a change. An entry that cannot be read is still
    // listed, with empty text, so its appearing or vanishing changes the map too.
    auto text = entry.is_symlink() ? Result<std::string>(fs::read_symlink(entry.path()).string())
                                   : readWholeFile(entry.path().string());
    files[entry.path().string()] = text ? *text : "";
  }
  return files;
}

TEST_P(DoctorAgainstStandin, FindsItsOwnFaultAndNoOther) {
  const FaultCase& fault = GetParam();
  std::vector<std::string> extra;
  if (*fault.mode) extra = {"--misbehave", fault.mode};
  // One stand-in per run: a fault may take a listener down for good.
  for (const bool asJson : {true, false}) {
    SCOPED_TRACE(asJson ? "--json" : "text");
    TempDir dir("doctor");
    DesktopStandin standin(StandinFiles::in(dir.path()), extra);
    ASSERT_TRUE(standin.up());
    const std::string dataDir = standin.files().dataDir.string();
    // The folder has to exist before the snapshot, because the directory iterator throws on a
    // missing one; the call does nothing when it is already there.
    fs::create_directories(dataDir);
    const auto before = snapshot(dataDir);

    std::vector<std::string> arguments = {"desktop", "--data-dir", dataDir, "--host", soundBundle(dir.path()).string()};
    if (asJson) arguments.emplace_back("--json");
    const DoctorRun run = runDoctor(arguments);
    // A failed check that is only advice leaves the status at 0: with "dead-pid", desktop-process
    // fails and the run still exits 0.
    EXPECT_EQ(run.status, fault.contractBroken ? 1 : 0);
    EXPECT_EQ(run.err, "");
    if (asJson) {
      // Comparing whole vectors catches a missing failure, an additional one and a changed order
      // alike.
      EXPECT_EQ(run.failedIds(), fault.failing) << run.out;
      EXPECT_EQ(run.report().at("ok").as_bool(), !fault.contractBroken);
      // The report holds every check of the list that docs/support.md is held to, in its order.
      const boost::json::object report = run.report();
      std::vector<std::string> ids;
      for (const auto& check : report.at("checks").as_array()) ids.emplace_back(check.at("id").as_string());
      EXPECT_EQ(ids, std::vector<std::string>(std::begin(doctor::kDesktopCheckIds), std::end(doctor::kDesktopCheckIds)));
    } else {
      // The text run looks only for the expected FAIL lines; that no other check fails is
      // established by the JSON run.
      for (const auto& id : fault.failing) EXPECT_NE(run.out.find("FAIL  " + id), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.find(standin.token()), std::string::npos) << "the token was printed";
    EXPECT_EQ(snapshot(dataDir), before) << "the doctor changed the data directory";
  }
}

// A fault early in the chain takes the checks that depend on it along: "no-descriptor" expects all
// eleven ids, "no-http-port" only descriptor-valid and the three HTTP checks, since the framed
// side can still be reached. The rows whose sole failure is descriptor-private, desktop-process or
// framed-survives-garbage expect status 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, DoctorAgainstStandin,
    ::testing::Values(
        FaultCase{"", {}, false},
        FaultCase{"no-descriptor",
                  concat(concat({"descriptor-found", "descriptor-valid", "descriptor-private", "desktop-process"},
                                kFramedChecks),
                         kHttpChecks),
                  true},
        FaultCase{"host-rejects-descriptor", concat({"descriptor-valid", "desktop-process"}, kFramedChecks), true},
        FaultCase{"no-http-port", concat({"descriptor-valid"}, kHttpChecks), true},
        FaultCase{"descriptor-0644", {"descriptor-private"}, false},
        // Run by root, a linked descriptor is not read at all: no port is tried with what it names.
        ::geteuid() == 0
            ? FaultCase{"descriptor-link",
                        concat(concat({"descriptor-valid", "descriptor-private", "desktop-process"}, kFramedChecks),
                               kHttpChecks),
                        true}
            : FaultCase{"descriptor-link", {"descriptor-private"}, false},
        FaultCase{"dead-pid", {"desktop-process"}, false},
        FaultCase{"token-mismatch", {"framed-answers"}, true},
        FaultCase{"slow-answers", {"framed-answers"}, true},
        FaultCase{"token-ignored", {"framed-token-refused"}, true},
        FaultCase{"trickle-stops-framed", {"framed-survives-garbage"}, false},
        FaultCase{"array-body", {"http-answers"}, true},
        FaultCase{"long-body", {"http-answers"}, true},
        FaultCase{"secret-ignored", {"http-secret-refused"}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
      // Test names must be non-empty, unique and free of dashes, so the empty mode becomes
      // "normal" and "no-http-port" becomes "no_http_port". Two cases with the same mode would
      // clash here.
      std::string name = *param.param.mode ? param.param.mode : "normal";
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// Copies this process's environment without any PLOVANE_USER_DATA_DIR, then adds `assignment`.
// Dropping the old entry matters because a lookup usually takes the first of two. Only that
// variable is filtered, so assigning another one that is already set would leave it in twice.
std::vector<std::string> environmentWith(const std::string& assignment) {
  std::vector<std::string> environment;
  // `environ` ends with a null pointer. rfind with position 0 is a starts-with test, and the "="
  // in the prefix keeps variables whose names are merely longer.
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind("PLOVANE_USER_DATA_DIR=", 0) != 0) environment.emplace_back(*entry);
  environment.push_back(assignment);
  return environment;
}

TEST(DoctorViews, DataDirWinsOverTheEnvironmentForBothCompanions) {
  TempDir dir("doctor-views");
  DesktopStandin standin(StandinFiles::in(dir.path()));
  ASSERT_TRUE(standin.up());
  // The variable points to a folder that is never created, so a companion that preferred it over
  // --data-dir would find no descriptor and its checks would fail.
  const DoctorRun run = runDoctor({"desktop", "--data-dir", standin.files().dataDir.string(), "--host",
                                   soundBundle(dir.path()).string(), "--json"},
                                  environmentWith("PLOVANE_USER_DATA_DIR=" + (dir / "elsewhere").string()));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.failedIds(), std::vector<std::string>{});
}

TEST(DoctorViews, HostEnvironmentRuleAndBridgeHomeAreShownAndTheirDifferenceFlagged) {
  TempDir dir("doctor-views");
  DesktopStandin standin(StandinFiles::in(dir.path()));
  ASSERT_TRUE(standin.up());
  const std::string hostFile = (standin.files().dataDir / "ipc.json").string();
  // The blanks around the path are deliberate. The note must hold the path directly followed by
  // /ipc.json, which it could not if the trailing blank were kept.
  const DoctorRun run =
      runDoctor({"desktop", "--json"}, environmentWith("PLOVANE_USER_DATA_DIR=  " + standin.files().dataDir.string() + " "));
  // Plain `auto` copies the array, so the notes stay valid after the report they came from is
  // gone.
  const auto notes = run.report().at("notes").as_array();
  // An ASSERT, because notes[0] and notes[2] are read next and a shorter array must end the test
  // first.
  ASSERT_GE(notes.size(), 3u) << run.out;
  EXPECT_NE(std::string(notes[0].as_string()).find(hostFile), std::string::npos);
  EXPECT_NE(std::string(notes[0].as_string()).find("PLOVANE_USER_DATA_DIR"), std::string::npos);
  EXPECT_NE(std::string(notes[2].as_string()).find("different files"), std::string::npos);
  // The framed side is reachable through the host's view whatever the bridge's home holds.
  const auto failed = run.failedIds();
  // Neither --host nor a HOME of its own is given, so other checks depend on the machine running
  // the test; only this one is looked at, and the exit status is not.
  EXPECT_EQ(std::find(failed.begin(), failed.end(), "framed-answers"), failed.end()) << run.out;
}

// The application the host and the Safari bridge would start, as the doctor sees it: the checks
// are advice, so the exit status follows the contract checks alone.
TEST(DoctorBundles, SayWhatTheCompanionsWouldStartAndWhy) {
  TempDir dir("doctor-bundles");
  DesktopStandin standin(StandinFiles::in(dir.path()));
  ASSERT_TRUE(standin.up());
  struct Row {
    const char* name;
    // Arranges the bundle below `folder` and returns the doctor's arguments after --data-dir.
    std::vector<std::string> (*arrange)(const fs::path& folder);
    // The first "@" in each entry is replaced by the row's temporary folder:
    // "PLOVANE_APP_PATH=@/desktop" names the file `desktop` created by that row.
    std::vector<std::string> environment;
    // The first five characters are the verdict and the rest may stand anywhere in the check's
    // `seen` text. "FAIL " alone leaves an empty rest, which is always found, so such a row tests
    // the verdict only.
    std::string hostApp, bridgeApp;  // what each check's seen begins with "PASS"/"FAIL" and holds
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Row; anything they need has to come through `folder`.
  const Row rows[] = {
      {"sound", [](const fs::path& f) { return std::vector<std::string>{"--host", soundBundle(f).string()}; }, {},
       "PASS version 1.4.2, runs", "PASS version 1.4.2, runs"},
      {"executable missing",
       [](const fs::path& f) {
         const fs::path host = soundBundle(f);
         fs::remove(host.parent_path() / "Plovane");
         return std::vector<std::string>{"--host", host.string()};
       },
       {}, "FAIL its executable Contents/MacOS/Plovane is missing", "FAIL its executable Contents/MacOS/Plovane is missing"},
      {"executable a folder",
       [](const fs::path& f) {
         const fs::path host = soundBundle(f);
         fs::remove(host.parent_path() / "Plovane");
         // A folder takes the executable's name, so the path exists and a mere existence test
         // would accept it.
         fs::create_directory(host.parent_path() / "Plovane");
         return std::vector<std::string>{"--host", host.string()};
       },
       {}, "FAIL is not a regular file", "FAIL is not a regular file"},
      {"no CFBundleExecutable",
       [](const fs::path& f) {
         const fs::path host = soundBundle(f);
         // The plist is written again with the identifier alone, so the missing key is what fails.
         EXPECT_TRUE(platform::writeInfoPlist(f / "Plovane.app", {{"CFBundleIdentifier", std::string("com.plovane.desktop")}}));
         return std::vector<std::string>{"--host", host.string()};
       },
       {}, "FAIL names no CFBundleExecutable", "FAIL names no CFBundleExecutable"},
      {"another identifier: the host starts it, the bridge does not",
       [](const fs::path& f) {
         const fs::path host = soundBundle(f);
         // No version is written either, hence "no version" in the host's expected text. The same
         // bundle passes for the host and fails for the bridge, which compares the identifier.
         EXPECT_TRUE(platform::writeInfoPlist(f / "Plovane.app", {{"CFBundleIdentifier", std::string("com.example.other")},
                                                                  {"CFBundleExecutable", std::string("Plovane")}}));
         return std::vector<std::string>{"--host", host.string()};
       },
       {}, "PASS no version, runs", "FAIL has the bundle identifier com.example.other, not com.plovane.desktop"},
      {"host in no bundle",
       [](const fs::path& f) { return std::vector<std::string>{"--host", (f / "plovane-native-host").string()}; }, {},
       "FAIL starts nothing: no bundle found: PLOVANE_APP_PATH names nothing", "FAIL not run: the extension's place is unknown"},
      {"PLOVANE_APP_PATH names a program",
       [](const fs::path& f) {
         // The program lies outside the bundle. The variable changes only what the host would
         // start; the bridge is still expected to report the bundle's version 1.4.2.
         EXPECT_TRUE(writeFileAtomically((f / "desktop").string(), "#!/bin/sh\n", 0755));
         return std::vector<std::string>{"--host", soundBundle(f).string()};
       },
       {"PLOVANE_APP_PATH=@/desktop"}, "PASS a program, no version", "PASS version 1.4.2"},
      {"extension outside an application",
       [](const fs::path& f) {
         // No folder ending in .app encloses this extension, so the bridge check fails while the
         // host, inside its own sound bundle, passes.
         fs::create_directories(f / "Plugins/PlovaneSafari.appex");
         return std::vector<std::string>{"--host", soundBundle(f).string(), "--extension",
                                         (f / "Plugins/PlovaneSafari.appex").string()};
       },
       {}, "PASS version 1.4.2", "FAIL " },
      // Run by root, a bundle that is a link is not read; anyone else reads it as the opener would.
      {"the bundle a link",
       [](const fs::path& f) {
         const fs::path host = soundBundle(f / "real");
         fs::create_directories(f / "linked");
         fs::create_directory_symlink(f / "real/Plovane.app", f / "linked/Plovane.app");
         // The host is named through the link, so the path the doctor works from crosses it.
         return std::vector<std::string>{"--host", (f / "linked/Plovane.app/Contents/MacOS/plovane-native-host").string()};
       },
       {}, ::geteuid() == 0 ? "FAIL is a symbolic link, which a tool run as root does not follow" : "PASS version 1.4.2",
       ::geteuid() == 0 ? "FAIL is a symbolic link, which a tool run as root does not follow" : "PASS version 1.4.2"},
      {"no host registered or given",
       [](const fs::path&) { return std::vector<std::string>{}; }, {"HOME=@"},
       "FAIL not run: no browser's manifest names plovane-native-host", "FAIL not run: the extension's place is unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir folder("doctor-bundle");
    std::vector<std::string> arguments = {"desktop", "--data-dir", standin.files().dataDir.string(), "--json"};
    for (auto& argument : row.arrange(folder.path())) arguments.push_back(argument);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view item = *entry;
      // The caller's own PLOVANE_APP_PATH and HOME are left out, so an installed application or
      // the user's browser manifests cannot decide a row.
      if (item.rfind("PLOVANE_APP_PATH=", 0) != 0 && item.rfind("HOME=", 0) != 0) environment.emplace_back(item);
    }
    environment.push_back("HOME=" + folder.path().string());
    for (std::string assignment : row.environment) {
      if (auto at = assignment.find('@'); at != std::string::npos) assignment.replace(at, 1, folder.path().string());
      environment.push_back(assignment);
    }
    const DoctorRun run = runDoctor(arguments, environment);
    // Holds for the FAIL rows too, because neither host-app nor bridge-app counts towards the exit
    // status.
    EXPECT_EQ(run.status, 0) << run.out;
    const boost::json::object report = run.report();
    for (const auto& [id, expected] : {std::pair{"host-app", row.hostApp}, std::pair{"bridge-app", row.bridgeApp}}) {
      // Stays empty when the report lacks the check, and the verdict comparison below then fails.
      std::string seen;
      for (const auto& check : report.at("checks").as_array())
        if (check.at("id").as_string() == id)
          seen = std::string(check.at("ok").as_bool() ? "PASS " : "FAIL ") + std::string(check.at("seen").as_string());
      EXPECT_EQ(seen.substr(0, 5), expected.substr(0, 5)) << id << ": " << seen;
      EXPECT_NE(seen.find(expected.substr(5)), std::string::npos) << id << ": " << seen;
    }
  }
}

// The browsers' registration names the host when --host is not given.
TEST(DoctorBundles, FindTheHostThroughTheBrowsersManifests) {
  TempDir folder("doctor-registered");
  // The folder serves as HOME as well, so the bundle and the manifest naming its host lie in the
  // same tree.
  const fs::path host = soundBundle(folder.path());
  const fs::path manifests = folder.path() / ".config/google-chrome/NativeMessagingHosts";
  fs::create_directories(manifests);
  // The host's path goes into the JSON as it is, so it must contain no quotes or backslashes.
  ASSERT_TRUE(writeFileAtomically((manifests / "com.plovane.native_host.json").string(),
                                  R"({"name":"com.plovane.native_host","description":"Plovane","path":")" + host.string() +
                                      R"(","type":"stdio","allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})",
                                  0644));
  std::vector<std::string> environment;
  // XDG_CONFIG_HOME is dropped along with HOME, since it could point the search away from the
  // .config folder made above.
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind("HOME=", 0) != 0 && std::string_view(*entry).rfind("XDG_CONFIG_HOME=", 0) != 0)
      environment.emplace_back(*entry);
  environment.push_back("HOME=" + folder.path().string());
  // The data directory does not exist, so descriptor checks fail by design; the test therefore
  // looks at the two application checks and not at the status.
  const DoctorRun run = runDoctor({"desktop", "--data-dir", (folder / "none").string(), "--json"}, environment);
  const std::vector<std::string> failed = run.failedIds();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "host-app"), 0) << run.out;
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "bridge-app"), 0) << run.out;
  EXPECT_NE(run.out.find("as the browsers' manifests name it: " + host.string()), std::string::npos) << run.out;
}

TEST(DoctorCommandLine, UsageErrorsAreOneLineOnStandardErrorAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"desktop", "--data-dir"}, {"desktop", "--frob"}, {"update"}, {"update", "a", "b"}};
  for (const auto& arguments : cases) {
    const DoctorRun run = runDoctor(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // This must come before the newline test: on empty text, find gives npos and size() - 1 wraps
    // round to the same value, so that test would pass.
    ASSERT_FALSE(run.err.empty());
    // The first newline has to be the last character, which means exactly one line, properly
    // ended.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  // Asked-for help is not a usage error: it goes to standard output with status 0.
  const DoctorRun help = runDoctor({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: plovane-doctor desktop"), std::string::npos);
}

}  // namespace
}  // namespace plovane::testing
