#pragma once
// Shared pieces of the code-signing tests: the throw-away PKI, a small application bundle with
// a nested extension, and signing helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "plovane/platform/bundle.h"
#include "plovane/platform/codesign.h"
#include "plovane/platform/codesign_signing.h"

namespace plovane::testing::codesign {

namespace fs = std::filesystem;
using platform::SigningIdentity;

inline const fs::path kPki = PLOVANE_TEST_PKI_DIR;
inline const std::string kAppIdentifier = "com.plovane.desktop";
inline const std::string kFullRequirement =
    "identifier \"com.plovane.desktop\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"ABCDE12345\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

// Makes the PKI once per test process (the script does nothing when it exists, and locks).
class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string command = std::string("bash '") + PLOVANE_MAKE_PKI + "' '" + kPki.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "make-pki.sh failed";
  }
};

inline SigningIdentity identity(const std::string& leaf) {
  return SigningIdentity{(kPki / (leaf + ".pem")).string(), (kPki / (leaf + ".key")).string(), ""};
}

inline void writeFile(const fs::path& path, const std::string& contents, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  fs::permissions(path, mode);
}

inline void appendTo(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::app) << contents;
}

// Flips one byte in place, keeping the size.
inline void flipByte(const fs::path& path, std::streamoff offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(offset);
  char c = 0;
  file.get(c);
  file.seekp(offset);
  file.put(static_cast<char>(c ^ 0x5a));
}

inline void makeBundleSkeleton(const fs::path& bundle, const std::string& identifier,
                               const std::string& executable) {
  ASSERT_TRUE(platform::writeInfoPlist(bundle, {{"CFBundleIdentifier", identifier},
                                                {"CFBundleExecutable", executable},
                                                {"CFBundleShortVersionString", std::string("1.4.2")}}));
  writeFile(bundle / "Contents/MacOS" / executable, "#!/bin/sh\nexit 0\n", fs::perms(0755));
}

// Plovane.app with resources (one larger than the hashing buffer, one with a name that XML must
// escape), inner symbolic links and a nested app extension. Unsigned.
inline fs::path makeApp(const fs::path& dir) {
  fs::path app = dir / "Plovane.app";
  makeBundleSkeleton(app, kAppIdentifier, "Plovane");
  writeFile(app / "Contents/Resources/app.js", "console.log('plovane');\n");
  // A name that XML must escape and that is not ASCII.
  writeFile(app / "Contents/Resources/fr.lproj/Z\u00fcrich & <co> \"q\".strings", "x");
  writeFile(app / "Contents/Resources/big.bin", std::string((5u << 20) / 2, 'b'));
  fs::create_directory_symlink("../Resources", app / "Contents/Resources/self");
  fs::create_symlink("app.js", app / "Contents/Resources/current.js");
  makeBundleSkeleton(app / "Contents/PlugIns/PlovaneSafari.appex", kAppIdentifier + ".safari",
                     "PlovaneSafari");
  return app;
}

// Signs the nested extension, then the app, with `leaf` (or ad hoc when empty).
inline void signApp(const fs::path& app, const std::string& leaf = "leaf-team",
                    const std::string& identifier = kAppIdentifier) {
  std::optional<SigningIdentity> id;
  if (!leaf.empty()) id = identity(leaf);
  auto nested = platform::signCode(app / "Contents/PlugIns/PlovaneSafari.appex",
                                   kAppIdentifier + ".safari", id);
  ASSERT_TRUE(nested) << nested.error().message;
  auto outer = platform::signCode(app, identifier, id);
  ASSERT_TRUE(outer) << outer.error().message;
}

inline fs::path makeSignedApp(const fs::path& dir, const std::string& leaf = "leaf-team",
                              const std::string& identifier = kAppIdentifier) {
  fs::path app = makeApp(dir);
  signApp(app, leaf, identifier);
  return app;
}

// A single executable larger than the hashing buffer, unsigned.
inline fs::path makeExecutable(const fs::path& dir) {
  fs::path exe = dir / "PlovaneUpdater";
  std::string contents = "\x7f" "ELF";
  contents += std::string((3u << 20) / 2, 'u');
  writeFile(exe, contents, fs::perms(0755));
  return exe;
}

}  // namespace plovane::testing::codesign
