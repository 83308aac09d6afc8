// The folder table, one case per platform: every folder and installed-when path as it comes
// out with the roots applied, in order. A changed or lost row shows up as a difference here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plovane/manifest/browser_table.h"
#include "plovane/platform/home_directory.h"
#include "scoped_env.h"

namespace plovane::manifest {
namespace {

// Holds the three text fields of a Place. The sandbox field is left out and compared separately in
// the Linux case. The defaulted comparison lets whole vectors be compared, so a missing, extra or
// reordered row fails.
struct Row {
  std::string browser, folder, installedWhen;
  bool operator==(const Row&) const = default;
};

// Keeps the order in which placesFor returns the places, because the expected tables below check
// that order too.
std::vector<Row> rows(Os os, Scope scope, const Roots& roots) {
  std::vector<Row> out;
  for (const Place& p : placesFor(os, scope, roots)) out.push_back({p.browser, p.folder, p.installedWhen});
  return out;
}

TEST(BrowserTable, MacosFolders) {
  // The second root, the config folder, is "/unused" and occurs in no expected row, so a macOS
  // path built from it instead of from the home folder would show up as a difference.
  const Roots roots{"/Users/u", "/unused", "/", std::nullopt};
  const std::string a = "/Users/u/Library/Application Support/";
  const std::string h = "/NativeMessagingHosts";
  // In user scope the installed-when path is the browser's own data folder and the manifest folder
  // is its direct child. For chrome that is /Users/u/Library/Application Support/Google/Chrome,
  // with /NativeMessagingHosts added for the manifests.
  EXPECT_EQ(rows(Os::macos, Scope::user, roots), (std::vector<Row>{
      {"chrome", a + "Google/Chrome" + h, a + "Google/Chrome"},
      {"chrome-beta", a + "Google/Chrome Beta" + h, a + "Google/Chrome Beta"},
      {"chrome-dev", a + "Google/Chrome Dev" + h, a + "Google/Chrome Dev"},
      {"chrome-canary", a + "Google/Chrome Canary" + h, a + "Google/Chrome Canary"},
      {"chromium", a + "Chromium" + h, a + "Chromium"},
      {"edge", a + "Microsoft Edge" + h, a + "Microsoft Edge"},
      {"edge-beta", a + "Microsoft Edge Beta" + h, a + "Microsoft Edge Beta"},
      {"edge-dev", a + "Microsoft Edge Dev" + h, a + "Microsoft Edge Dev"},
      {"edge-canary", a + "Microsoft Edge Canary" + h, a + "Microsoft Edge Canary"},
      {"brave", a + "BraveSoftware/Brave-Browser" + h, a + "BraveSoftware/Brave-Browser"},
      {"vivaldi", a + "Vivaldi" + h, a + "Vivaldi"},
      {"arc", a + "Arc/User Data" + h, a + "Arc/User Data"},
  }));
  // In system scope the two paths are unrelated: the manifests go under /Library, while the
  // application bundle shows that the browser is installed. Only chromium keeps the "Application
  // Support" part here.
  EXPECT_EQ(rows(Os::macos, Scope::system, roots), (std::vector<Row>{
      {"chrome", "/Library/Google/Chrome/NativeMessagingHosts", "/Applications/Google Chrome.app"},
      {"chromium", "/Library/Application Support/Chromium/NativeMessagingHosts", "/Applications/Chromium.app"},
      {"edge", "/Library/Microsoft/Edge/NativeMessagingHosts", "/Applications/Microsoft Edge.app"},
  }));
}

TEST(BrowserTable, LinuxFolders) {
  // The config root is deliberately not the default .config, so a row with a fixed ~/.config would
  // fail.
  const Roots roots{"/home/u", "/home/u/.cfg", "/", std::nullopt};
  const std::string c = "/home/u/.cfg/";
  const std::string h = "/NativeMessagingHosts";
  // Flatpak browsers have their folders under the home folder, in .var/app, so these rows must not
  // follow the config root.
  const std::string f = "/home/u/.var/app/";
  // The table differs from the macOS one in more than its paths: there is no canary row and no
  // arc, and two flatpak rows come last.
  EXPECT_EQ(rows(Os::gnuLinux, Scope::user, roots), (std::vector<Row>{
      {"chrome", c + "google-chrome" + h, c + "google-chrome"},
      {"chrome-beta", c + "google-chrome-beta" + h, c + "google-chrome-beta"},
      {"chrome-dev", c + "google-chrome-unstable" + h, c + "google-chrome-unstable"},
      {"chromium", c + "chromium" + h, c + "chromium"},
      {"edge", c + "microsoft-edge" + h, c + "microsoft-edge"},
      {"edge-beta", c + "microsoft-edge-beta" + h, c + "microsoft-edge-beta"},
      {"edge-dev", c + "microsoft-edge-dev" + h, c + "microsoft-edge-dev"},
      {"brave", c + "BraveSoftware/Brave-Browser" + h, c + "BraveSoftware/Brave-Browser"},
      {"vivaldi", c + "vivaldi" + h, c + "vivaldi"},
      {"chrome-flatpak", f + "com.google.Chrome/config/google-chrome" + h, f + "com.google.Chrome/config/google-chrome"},
      {"chromium-flatpak", f + "org.chromium.Chromium/config/chromium" + h, f + "org.chromium.Chromium/config/chromium"},
  }));
  // The system folders are spelled native-messaging-hosts, in lower case with hyphens, unlike the
  // NativeMessagingHosts of user scope. The installed-when path is the browser's executable rather
  // than a folder.
  EXPECT_EQ(rows(Os::gnuLinux, Scope::system, roots), (std::vector<Row>{
      {"chrome", "/etc/opt/chrome/native-messaging-hosts", "/opt/google/chrome/chrome"},
      {"chromium", "/etc/chromium/native-messaging-hosts", "/usr/lib/chromium/chromium"},
      {"edge", "/etc/opt/edge/native-messaging-hosts", "/opt/microsoft/msedge/msedge"},
  }));
  // Comparing the two truth values checks both directions: a "-flatpak" row without the sandbox
  // mark fails, and so does a marked row without that ending.
  for (const Place& place : placesFor(Os::gnuLinux, Scope::user, roots))
    EXPECT_EQ(place.sandbox == Sandbox::flatpak, place.browser.ends_with("-flatpak")) << place.browser;
}

TEST(BrowserTable, AProfileRootStandsForEveryPerUserFolder) {
  // With a profile root set, neither the home nor the config folder may appear in the result. The
  // one row left is called "profile", and the root itself serves as its installed-when path.
  const Roots roots{"/home/u", "/home/u/.config", "/", "/tmp/p"};
  EXPECT_EQ(rows(Os::gnuLinux, Scope::user, roots),
            (std::vector<Row>{{"profile", "/tmp/p/NativeMessagingHosts", "/tmp/p"}}));
  // A profile root gives the same single row on both platforms, so nothing platform-specific may
  // be added to it.
  EXPECT_EQ(rows(Os::macos, Scope::user, roots), rows(Os::gnuLinux, Scope::user, roots));
}

TEST(BrowserTable, RootsFollowHomeAndXdgConfigHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::string expectedHome, expectedConfig;
  };
  // The last row has a home folder with a trailing slash: the home is returned as given, "/h/",
  // but the config path built from it has a single slash, "/h/.config".
  const Case cases[] = {
      {"default config under home", "/h", std::nullopt, "/h", "/h/.config"},
      {"absolute XDG_CONFIG_HOME", "/h", "/x/cfg", "/h", "/x/cfg"},
      {"relative XDG_CONFIG_HOME is ignored", "/h", "cfg", "/h", "/h/.config"},
      {"empty XDG_CONFIG_HOME is ignored", "/h/", "", "/h/", "/h/.config"},
  };
  for (const Case& c : cases) {
    // Both variables have to be in place before rootsFromEnvironment reads them, and an empty
    // optional stands for an unset variable. Setting both in every round keeps the developer's own
    // environment out of the result.
    testing::ScopedEnv home("HOME", c.home);
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    Result<Roots> roots = rootsFromEnvironment();
    // Stops here on failure, since the lines below read through the result.
    ASSERT_TRUE(roots.ok()) << c.name;
    EXPECT_EQ(roots->home, c.expectedHome) << c.name;
    EXPECT_EQ(roots->config, c.expectedConfig) << c.name;
  }
  // Without HOME, or with one that is not absolute, the user database names the home folder.
  for (const std::optional<std::string>& unusable : {std::optional<std::string>(), std::optional<std::string>("rel/home")}) {
    // XDG_CONFIG_HOME keeps whatever value the test run has, which is why only the home folder is
    // compared below.
    testing::ScopedEnv home("HOME", unusable);
    Result<Roots> roots = rootsFromEnvironment();
    ASSERT_TRUE(roots.ok());
    // The expected folder is looked up rather than written out, because it depends on the account
    // that runs the tests.
    EXPECT_EQ(roots->home, platform::homeFromUserDatabase()) << unusable.value_or("(unset)");
  }
}

}  // namespace
}  // namespace plovane::manifest
