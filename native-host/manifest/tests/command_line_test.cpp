// The command line: what each command accepts, and the one-line message for each bad input.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plovane/manifest/command_line.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

// Uses each of the sixteen allowed letters twice, so a check that left out one of them would
// refuse it.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

// Fixes the platform to GNU/Linux, so the list of known browsers in the messages is the same
// wherever the tests run.
Result<Options> parse(std::vector<std::string> arguments) { return parseCommandLine(arguments, Os::gnuLinux); }

TEST(CommandLine, UsageErrorsNameTheInput) {
  struct Case { std::vector<std::string> arguments; std::string message; };
  // The cases use both spellings of an option, "--name value" and "--name=value". An identifier in
  // capitals is refused here, although the manifest check accepts one inside an origin. The
  // unknown-browser message lists the names in the order of the Linux folder table, so a new row
  // there changes this text as well.
  const Case cases[] = {
      {{}, "no command: install, uninstall or check (--help lists the options)"},
      {{"register"}, "unknown command: register (install, uninstall or check)"},
      {{"install", "--extension-id", "abc"}, "invalid extension identifier: abc (32 letters a to p expected)"},
      {{"install", "--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
       "invalid extension identifier: ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP (32 letters a to p expected)"},
      {{"install", "--extension-id"}, "option --extension-id needs a value"},
      {{"install", "--extension-id", kId, "--browser", "arc"},
       "unknown browser: arc (known here: chrome, chrome-beta, chrome-dev, chromium, edge, edge-beta, edge-dev, "
       "brave, vivaldi, chrome-flatpak, chromium-flatpak)"},
      {{"install", "--extension-id", kId, "--name", "Com.Plovane"},
       "invalid host name: Com.Plovane (a-z, 0-9 and _ in parts separated by dots expected)"},
      {{"check", "--name=com..x"}, "invalid host name: com..x (a-z, 0-9 and _ in parts separated by dots expected)"},
      {{"check", "--frobnicate"}, "unknown option: --frobnicate"},
      {{"check", "--system", "--profile-root", "/p"}, "--system and --profile-root do not go together"},
      {{"uninstall", "--extension-id", kId}, "option --extension-id does not apply to uninstall"},
      {{"check", "--json=yes"}, "option --json takes no value"},
      {{"check", "--profile-root", "relative"}, "invalid profile root: relative (an absolute path expected)"},
      {{"install", "--extension-id", kId, "--system", "--profile-root", "/p"},
       "--system and --profile-root do not go together"},
  };
  for (const Case& c : cases) {
    Result<Options> options = parse(c.arguments);
    // The message is read only from a failed result, so an accepted command line must end the test
    // here.
    ASSERT_FALSE(options.ok()) << c.message;
    // Compares the whole message, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(options.error().message, c.message);
  }
}

TEST(CommandLine, AcceptedCommands) {
  // Gives --extension-id and --browser twice, once in each spelling. Repeated options add up in
  // the order given instead of the last one winning, as the two vectors below show.
  Result<Options> install = parse({"install", "--extension-id", kId, "--extension-id=" + std::string(32, 'p'),
                                   "--host", "/opt/host", "--name", "com.x", "--browser", "chromium",
                                   "--browser=brave", "--system"});
  ASSERT_TRUE(install.ok()) << install.error().message;
  EXPECT_EQ(install->command, Command::install);
  EXPECT_EQ(install->extensionIds, (std::vector<std::string>{kId, std::string(32, 'p')}));
  EXPECT_EQ(install->host, "/opt/host");
  EXPECT_EQ(install->name, "com.x");
  EXPECT_EQ(install->browsers, (std::vector<std::string>{"chromium", "brave"}));
  EXPECT_TRUE(install->system);

  Result<Options> check = parse({"check", "--json", "--profile-root", "/p"});
  ASSERT_TRUE(check.ok());
  // No --name was given, so this is the default host name.
  EXPECT_EQ(check->name, "com.plovane.native_host");
  EXPECT_TRUE(check->json);
  EXPECT_EQ(check->profileRoot, "/p");
  // The result is a temporary that lives until the end of the statement, which is long enough to
  // read one field from it.
  EXPECT_TRUE(parse({"check", "--system"})->system);

  // --help stands where the command would be and needs no command beside it.
  EXPECT_EQ(parse({"--help"})->command, Command::help);
  // Without --extension-id install admits the product's own extensions.
  Result<Options> bare = parse({"install"});
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->extensionIds.empty());
  // The same browser name is refused for GNU/Linux in the table of errors above: which names are
  // known depends on the platform passed in, not on the one the test runs on.
  EXPECT_TRUE(parseCommandLine(std::vector<std::string>{"install", "--extension-id", kId, "--browser", "arc"}, Os::macos).ok());
}

// One host script goes through all the steps, so their order matters: it is refused while it lacks
// the execute permission, and needs that permission from then on for the symbolic link and the
// copy.
TEST(CommandLine, TheHostToInstall) {
  testing::TempDir dir("plovane-command-line");
  const std::string host = (dir / "host").string();
  std::ofstream(host) << "#!/bin/sh\n";
  std::filesystem::permissions(host, std::filesystem::perms(0644));
  EXPECT_EQ(resolveHostForInstall(host).error().message, "host is not executable: " + host);
  std::filesystem::permissions(host, std::filesystem::perms(0755));
  // The "." in the middle must be gone from the result, so that the plain absolute path is what
  // comes back.
  EXPECT_EQ(resolveHostForInstall((dir / "." / "host").string()).value(), host);
  EXPECT_EQ(resolveHostForInstall((dir / "gone").string()).error().message, "host not found: " + (dir / "gone").string());
  // An existing folder gets its own message. Folders usually carry execute bits, so looking at the
  // permissions alone would not turn it away.
  EXPECT_EQ(resolveHostForInstall(dir.path().string()).error().message, "host is not a regular file: " + dir.path().string());
  std::filesystem::create_symlink(host, dir / "link");
  // The answer is the path of the link's target, not that of the link.
  EXPECT_EQ(resolveHostForInstall((dir / "link").string()).value(), host);
  // The manifest is JSON: a path that is not UTF-8 is refused.
  const std::string latin1 = (dir / "h\xF6st").string();
  // The copy takes over the execute permission, so the only thing left to refuse is its name: the
  // byte F6 followed by "st" is not valid UTF-8.
  std::filesystem::copy_file(host, latin1);
  EXPECT_EQ(resolveHostForInstall(latin1).error().message, "host path is not valid UTF-8: " + latin1);
}

}  // namespace
}  // namespace plovane::manifest
