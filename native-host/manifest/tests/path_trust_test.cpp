// Who could have changed a path: owners and modes along the way, links followed or refused.
// Cases that need a file of another user run as root and give it to `nobody`.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "plovane/manifest/path_trust.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

namespace fs = std::filesystem;

// Puts two questions to a small tree under a temporary folder: could another user have changed
// this path, and must root not write here. The tests set real modes, owners and links, then
// compare the returned reason word for word; no reason at all means there is no objection. Handing
// a file to `nobody` takes root, so those steps are left out for ordinary users. The cases of the
// first test share one tree, which is put back after each of them.
uid_t nobody() {
  const passwd* entry = ::getpwnam("nobody");
  return entry ? entry->pw_uid : 65534;
}

// lchown changes a link itself and not its target, which the case of a foreign link depends on. A
// group of -1 leaves the group as it is.
void giveToNobody(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), nobody(), static_cast<gid_t>(-1)), 0) << path; }

class PathTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "host") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin" / "host", fs::perms(0755));
  }
  testing::TempDir dir_{"plovane-path-trust"};
};

TEST_F(PathTrust, WhatOthersCouldHaveChanged) {
  const fs::path host = dir_ / "bin" / "host";
  // `arrange` runs just before the check, while `path` and `why` are worked out when the table is
  // built, before anything has changed.
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> arrange;
    fs::path path;
    std::string why;  // empty: nobody else could have changed it
  };
  // The modes differ in one write bit so that the two reasons can be told apart: 0775 lets the
  // group write, 0757 keeps the group at r-x and lets everyone else write. 01777 is 0777 plus the
  // sticky bit, and that alone turns the reason into none.
  const Case cases[] = {
      {"ours all the way", false, [] {}, host, ""},
      {"through /tmp, whose sticky bit keeps others from replacing entries", false, [] {}, host, ""},
      {"a link of ours to it", false, [&] { fs::create_symlink(host, dir_ / "link"); }, dir_ / "link", ""},
      {"a relative link and ..", false, [&] { fs::create_symlink("../bin/host", dir_ / "bin" / "up"); },
       dir_ / "bin" / "up", ""},
      {"the host writable by its group", false, [&] { fs::permissions(host, fs::perms(0775)); }, host,
       (dir_ / "bin" / "host").string() + " is writable by its group"},
      {"the host writable by everyone", false, [&] { fs::permissions(host, fs::perms(0757)); }, host,
       (dir_ / "bin" / "host").string() + " is writable by every user"},
      {"its folder writable by everyone", false, [&] { fs::permissions(dir_ / "bin", fs::perms(0777)); }, host,
       (dir_ / "bin").string() + " is writable by every user"},
      {"its folder writable by everyone but sticky", false,
       [&] { fs::permissions(dir_ / "bin", fs::perms(01777)); }, host, ""},
      {"nothing there", false, [] {}, dir_ / "gone",
       "cannot look at " + (dir_ / "gone").string() + ": No such file or directory"},
      {"the host planted by another user", true, [&] { giveToNobody(host); }, host,
       host.string() + " is owned by user nobody (uid " + std::to_string(nobody()) + ")"},
      {"its folder another user's", true, [&] { giveToNobody(dir_ / "bin"); }, host,
       (dir_ / "bin").string() + " is owned by user nobody (uid " + std::to_string(nobody()) + ")"},
      {"a link of another user's on the way", true,
       [&] { fs::create_symlink(host, dir_ / "link"); giveToNobody(dir_ / "link"); }, dir_ / "link",
       (dir_ / "link").string() + " is owned by user nobody (uid " + std::to_string(nobody()) + ")"},
      {"a link of ours into another user's folder", true,
       [&] {
         fs::create_directories(dir_ / "theirs");
         std::ofstream(dir_ / "theirs" / "host") << "x";
         // Only the folder changes hands; the file inside stays root's, so the reason has to name
         // the folder.
         giveToNobody(dir_ / "theirs");
         fs::create_symlink(dir_ / "theirs" / "host", dir_ / "link");
       },
       dir_ / "link", (dir_ / "theirs").string() + " is owned by user nobody (uid " + std::to_string(nobody()) + ")"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.arrange();
    // An absent reason becomes the empty string, so one comparison serves both kinds of case.
    EXPECT_EQ(whyOthersCouldChange(c.path.string()).value_or(""), c.why) << c.what;
    // Back to the sound starting point for the next case.
    std::error_code ignored;
    // Most cases made no link; the error_code overloads keep a missing entry from throwing.
    fs::remove(dir_ / "link", ignored);
    fs::remove(dir_ / "bin" / "up", ignored);
    fs::remove_all(dir_ / "theirs", ignored);
    // An ordinary user may do this too, as it names the owner the folder already has.
    ASSERT_EQ(::lchown((dir_ / "bin").c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::lchown(host.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    // Replaces the whole mode, so the sticky bit of 01777 goes as well.
    fs::permissions(dir_ / "bin", fs::perms(0755));
    fs::permissions(host, fs::perms(0755));
  }
}

// Each obstacle is cleared before the next is planted, so one reason at a time can apply.
TEST_F(PathTrust, WhereRootMayWrite) {
  const fs::path root = dir_ / "home";
  fs::create_directories(root / ".config");
  fs::create_directories(dir_ / "elsewhere");
  const std::string folder = (root / ".config" / "chromium" / "NativeMessagingHosts").string();
  EXPECT_EQ(whyRootMustNotWrite(root.string(), folder), std::nullopt) << "folders still to be made";
  EXPECT_EQ(whyRootMustNotWrite((dir_ / "missing").string(), (dir_ / "missing" / "a").string()), std::nullopt);

  fs::create_directories(root / ".config" / "chromium");
  fs::create_symlink(dir_ / "elsewhere", folder);
  // Stricter than the test above: there a link of our own is accepted, here the same kind of link
  // is refused.
  EXPECT_EQ(whyRootMustNotWrite(root.string(), folder), folder + " is a link");
  fs::remove(folder);

  fs::permissions(root / ".config" / "chromium", fs::perms(0777));
  EXPECT_EQ(whyRootMustNotWrite(root.string(), folder), (root / ".config" / "chromium").string() + " is writable by every user");
  fs::permissions(root / ".config" / "chromium", fs::perms(0755));

  if (::geteuid() == 0) {
    // Comes last because nothing gives the folder back.
    giveToNobody(root);
    EXPECT_EQ(whyRootMustNotWrite(root.string(), folder),
              root.string() + " is owned by user nobody (uid " + std::to_string(nobody()) + ")");
  }
}

}  // namespace
}  // namespace plovane::manifest
