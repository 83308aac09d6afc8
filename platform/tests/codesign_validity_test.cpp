// Outcomes of the strict validity check, with and without a requirement, over signed bundles
// and executables that were signed, re-signed or altered in the ways that matter.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "codesign_fixture.h"
#include "codesign_internal.h"
#include "temp_dir.h"

namespace plovane::testing::codesign {
namespace {

using platform::CodeSigningFlags;

// Under this value the cases below reject both added files and altered nested code. Passing
// checkNestedCode alone tolerates the added file, and passing strictValidate alone leaves the
// nested code unexamined.
constexpr CodeSigningFlags kStrict = platform::kStrictValidity;

::testing::Environment* const pki = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// One row of the table: how to build the code, what to check it against and what must come out.
// Rows are filled by position, so the order of the fields matters, and flags and anchor stay last
// because most rows leave them out.
struct ValidityCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;  // builds the code, returns its path
  const char* requirement;                            // none when null
  const char* error;                                  // valid when null; else part of the reason
  CodeSigningFlags flags = kStrict;
  // Path of the root certificate the chain must reach. Rows override it to test an anchor that is
  // absent, unreadable as a certificate or simply a different one.
  std::string anchor = (kPki / "root.pem").string();
};

// Printed by its name, not as raw bytes, in test listings.
void PrintTo(const ValidityCase& c, std::ostream* out) { *out << c.name; }

// The table stores the pointer from c_str(), so this string must be defined above kCases and must
// not be changed afterwards, or the rows would point at stale memory.
std::string rejectedByRequirement = "code does not satisfy the requirement";

// Signs a fresh executable, ad hoc when id is empty. The content is 4 + 1,572,864 = 1,572,868
// bytes and the signature follows it. A byte flipped at offset 1,572,864 is therefore still
// content, four bytes from its end, while one flipped at 1,573,064 lies 196 bytes into what
// signing appended.
fs::path signedExecutable(const fs::path& dir, const std::optional<SigningIdentity>& id) {
  fs::path exe = makeExecutable(dir);
  auto status = platform::signCode(exe, "com.plovane.updater", id);
  // An ASSERT cannot be used in a function that returns a value, so the failure is only recorded
  // here; the test body stops on it before checking validity.
  EXPECT_TRUE(status) << status.error().message;
  return exe;
}

// Each builder runs inside its own test, on a new temporary directory. Where it makes the change
// decides the expected reason: a change after signing breaks the seal, while one made before
// signing is sealed with the rest and can only be caught by a rule of its own, as with links that
// leave the bundle. The large resource has 2,621,440 bytes, so its flipped byte at 2,621,439 is
// the very last one, which a check that missed the final partial buffer would overlook.
const ValidityCase kCases[] = {
    // Signers and requirements.
    {"TeamSignedAppPassesFullRequirement", [](auto& d) { return makeSignedApp(d); }, kFullRequirement.c_str(), nullptr},
    {"TeamSignedAppIsValidWithoutRequirement", [](auto& d) { return makeSignedApp(d); }, nullptr, nullptr},
    {"Unsigned", [](auto& d) { return makeApp(d); }, kFullRequirement.c_str(), "not signed at all"},
    {"AdHocIsIntact", [](auto& d) { return makeSignedApp(d, ""); }, nullptr, nullptr},
    {"AdHocMeetsIdentifierOnly", [](auto& d) { return makeSignedApp(d, ""); }, "identifier \"com.plovane.desktop\"", nullptr},
    {"AdHocFailsAnchor", [](auto& d) { return makeSignedApp(d, ""); }, "anchor apple generic", rejectedByRequirement.c_str()},
    {"AdHocFailsCertificateField", [](auto& d) { return makeSignedApp(d, ""); }, "certificate leaf[field.1.2.840.113635.100.6.1.13] exists", rejectedByRequirement.c_str()},
    {"AdHocFailsFullRequirement", [](auto& d) { return makeSignedApp(d, ""); }, kFullRequirement.c_str(), rejectedByRequirement.c_str()},
    {"OtherTeam", [](auto& d) { return makeSignedApp(d, "leaf-other"); }, kFullRequirement.c_str(), rejectedByRequirement.c_str()},
    {"OtherIdentifier", [](auto& d) { return makeSignedApp(d, "leaf-team", "com.plovane.other"); }, kFullRequirement.c_str(), rejectedByRequirement.c_str()},
    {"NoDeveloperIdMarker", [](auto& d) { return makeSignedApp(d, "leaf-nomarker"); }, kFullRequirement.c_str(), rejectedByRequirement.c_str()},
    {"LeafOutsideTheRoot", [](auto& d) { return makeSignedApp(d, "leaf-outside"); }, nullptr, "does not reach the trust anchor"},
    {"MissingTrustAnchor", [](auto& d) { return makeSignedApp(d); }, nullptr, "trust anchor is missing", kStrict, "/nonexistent/root.pem"},
    {"AdHocWithoutTrustAnchor", [](auto& d) { return makeSignedApp(d, ""); }, nullptr, "trust anchor is missing", kStrict, "/nonexistent/root.pem"},
    {"GarbageTrustAnchor", [](auto& d) { return makeSignedApp(d); }, nullptr, "trust anchor is missing", kStrict, "/etc/hostname"},
    {"OtherRootAsAnchor", [](auto& d) { return makeSignedApp(d); }, nullptr, "does not reach the trust anchor", kStrict, (kPki / "leaf-outside.pem").string()},

    // Alterations after signing.
    {"AlteredResource", [](auto& d) { auto a = makeSignedApp(d); appendTo(a / "Contents/Resources/app.js", "//"); return a; }, nullptr, "sealed file was modified: Contents/Resources/app.js"},
    {"AlteredLastChunkOfLargeResource", [](auto& d) { auto a = makeSignedApp(d); flipByte(a / "Contents/Resources/big.bin", (5 << 20) / 2 - 1); return a; }, nullptr, "modified: Contents/Resources/big.bin"},
    {"AlteredMainExecutable", [](auto& d) { auto a = makeSignedApp(d); appendTo(a / "Contents/MacOS/Plovane", "#"); return a; }, nullptr, "modified: Contents/MacOS/Plovane"},
    {"AlteredInfoPlist", [](auto& d) { auto a = makeSignedApp(d); appendTo(a / "Contents/Info.plist", " "); return a; }, nullptr, "Info.plist was modified"},
    {"RetargetedSymlink", [](auto& d) { auto a = makeSignedApp(d); fs::remove(a / "Contents/Resources/current.js"); fs::create_symlink("big.bin", a / "Contents/Resources/current.js"); return a; }, nullptr, "modified: Contents/Resources/current.js"},
    {"FileReplacedBySymlink", [](auto& d) { auto a = makeSignedApp(d); fs::remove(a / "Contents/Resources/app.js"); fs::create_symlink("big.bin", a / "Contents/Resources/app.js"); return a; }, nullptr, "modified: Contents/Resources/app.js"},
    {"AddedFile", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/Resources/extra.js", "x"); return a; }, nullptr, "file is not sealed: Contents/Resources/extra.js"},
    {"AddedFileAtBundleRoot", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / ".hidden", "x"); return a; }, nullptr, "file is not sealed: .hidden"},
    {"AddedFileToleratedWithoutStrict", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/Resources/extra.js", "x"); return a; }, nullptr, nullptr, CodeSigningFlags::checkNestedCode},
    {"AddedFileInSignatureFolder", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/_CodeSignature/extra", "x"); return a; }, nullptr, "file is not sealed: Contents/_CodeSignature/extra"},
    {"RemovedFile", [](auto& d) { auto a = makeSignedApp(d); fs::remove(a / "Contents/Resources/app.js"); return a; }, nullptr, "sealed file is missing: Contents/Resources/app.js"},
    {"RemovedSignatureIsUnsigned", [](auto& d) { auto a = makeSignedApp(d); fs::remove_all(a / "Contents/_CodeSignature"); return a; }, nullptr, "not signed at all"},
    {"AlteredCodeDirectory", [](auto& d) { auto a = makeSignedApp(d); flipByte(a / "Contents/_CodeSignature/CodeDirectory", 300); return a; }, nullptr, "signature is invalid"},
    {"AlteredManifest", [](auto& d) { auto a = makeSignedApp(d); appendTo(a / "Contents/_CodeSignature/CodeResources", "\n"); return a; }, nullptr, "resource manifest was modified"},
    {"CmsSignatureRemovedBecomesAdHoc", [](auto& d) { auto a = makeSignedApp(d); fs::remove(a / "Contents/_CodeSignature/CodeSignature"); return a; }, kFullRequirement.c_str(), rejectedByRequirement.c_str()},
    {"GarbageCmsSignature", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/_CodeSignature/CodeSignature", "not DER"); return a; }, nullptr, "signature is malformed"},
    {"ResignedAfterChangeIsValid", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/Resources/extra.js", "x"); signApp(a); return a; }, kFullRequirement.c_str(), nullptr},

    // Modes are not sealed: strict validation judges them on the spot.
    {"WorldWritableFolder", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a / "Contents/Resources", fs::perms::others_write, fs::perm_options::add); return a; }, nullptr, "file mode is unsafe: Contents/Resources"},
    {"WorldWritableBundleRoot", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a, fs::perms::others_write, fs::perm_options::add); return a; }, nullptr, "file mode is unsafe: ."},
    {"WorldWritableFile", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a / "Contents/Resources/app.js", fs::perms::others_write, fs::perm_options::add); return a; }, nullptr, "file mode is unsafe: Contents/Resources/app.js"},
    {"SetuidMainExecutable", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a / "Contents/MacOS/Plovane", fs::perms::set_uid, fs::perm_options::add); return a; }, nullptr, "file mode is unsafe: Contents/MacOS/Plovane"},
    {"SetgidFileInNestedCode", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a / "Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari", fs::perms::set_gid, fs::perm_options::add); return a; }, nullptr, "file mode is unsafe: Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari"},
    {"GroupWritableIsAllowed", [](auto& d) { auto a = makeSignedApp(d); for (const auto& p : {a, a / "Contents/Resources", a / "Contents/Resources/app.js"}) fs::permissions(p, fs::perms::group_write, fs::perm_options::add); return a; }, kFullRequirement.c_str(), nullptr},
    {"UnsafeModesToleratedWithoutStrict", [](auto& d) { auto a = makeSignedApp(d); fs::permissions(a / "Contents/MacOS/Plovane", fs::perms::set_uid | fs::perms::others_write, fs::perm_options::add); return a; }, nullptr, nullptr, CodeSigningFlags::checkNestedCode},

    // Symbolic links that leave the bundle, sealed at signing time.
    {"AbsoluteSymlink", [](auto& d) { auto a = makeApp(d); fs::create_symlink("/etc/passwd", a / "Contents/Resources/passwd"); signApp(a); return a; }, nullptr, "symbolic link leaves the bundle: Contents/Resources/passwd"},
    {"RelativeSymlinkAboveRoot", [](auto& d) { auto a = makeApp(d); fs::create_symlink("../../../outside", a / "Contents/Resources/up"); signApp(a); return a; }, nullptr, "symbolic link leaves the bundle: Contents/Resources/up"},
    {"SymlinkLeavingThroughAnotherLink", [](auto& d) {
       // "root" points at the bundle root (inside); "esc" reads as inside when its path is only
       // normalised as text, but root/.. is the bundle's parent folder.
       auto a = makeApp(d);
       // Read from Contents/Resources, "../.." is Plovane.app itself, so this link alone breaks no
       // rule.
       fs::create_directory_symlink("../..", a / "Contents/Resources/root");
       // As text the target shortens to Contents/Resources/x. Nothing named x is created in either
       // place, so the link has to be judged without its target existing.
       fs::create_symlink("root/../x", a / "Contents/Resources/esc");
       // Signing comes after both links are made. Otherwise they would be reported as files that
       // are not sealed, and the rule on leaving the bundle would not be what is tested.
       signApp(a);
       return a; }, nullptr, "symbolic link leaves the bundle: Contents/Resources/esc"},
    {"EscapingSymlinkToleratedWithoutStrict", [](auto& d) { auto a = makeApp(d); fs::create_symlink("/etc/passwd", a / "Contents/Resources/passwd"); signApp(a); return a; }, nullptr, nullptr, CodeSigningFlags::checkNestedCode},

    // Nested code.
    {"NestedFileAltered", [](auto& d) { auto a = makeSignedApp(d); appendTo(a / "Contents/PlugIns/PlovaneSafari.appex/Contents/MacOS/PlovaneSafari", "#"); return a; }, nullptr, "nested code is invalid: Contents/PlugIns/PlovaneSafari.appex: sealed file was modified"},
    {"NestedFileAddedNotCheckedWithoutNestedFlag", [](auto& d) { auto a = makeSignedApp(d); writeFile(a / "Contents/PlugIns/PlovaneSafari.appex/Contents/x", "x"); return a; }, nullptr, nullptr, CodeSigningFlags::strictValidate},
    {"NestedResignedByOtherTeam", [](auto& d) {
       auto a = makeSignedApp(d);
       // The new signature is sound in itself, since this leaf also reaches the root. What fails
       // is the outer seal, which recorded the extension as it was signed before; hence "was
       // modified" and not "is invalid".
       EXPECT_TRUE(platform::signCode(a / "Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop.safari", identity("leaf-other")));
       return a; }, nullptr, "nested code was modified: Contents/PlugIns/PlovaneSafari.appex"},
    {"NestedSignatureRemoved", [](auto& d) { auto a = makeSignedApp(d); fs::remove_all(a / "Contents/PlugIns/PlovaneSafari.appex/Contents/_CodeSignature"); return a; }, nullptr, "nested code was modified: Contents/PlugIns/PlovaneSafari.appex"},
    {"NestedSignedOutsideTheRoot", [](auto& d) {
       auto a = makeApp(d);
       // The two parts are signed one by one because signApp would use the same leaf for both.
       EXPECT_TRUE(platform::signCode(a / "Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop.safari", identity("leaf-outside")));
       // The outer seal is made over the extension as it now stands, so it matches, and the
       // failure has to come from the extension's own certificate chain. Signing itself succeeds
       // with a leaf that does not reach the root; only the validity check looks at that.
       EXPECT_TRUE(platform::signCode(a, kAppIdentifier, identity("leaf-team")));
       return a; }, nullptr, "nested code is invalid: Contents/PlugIns/PlovaneSafari.appex: certificate chain does not reach the trust anchor"},

    // Single executables with the signature at their end.
    {"ExecutableTeamSigned", [](auto& d) { return signedExecutable(d, identity("leaf-team")); }, "identifier \"com.plovane.updater\" and anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"", nullptr},
    {"ExecutableResignedKeepsOriginalBytes", [](auto& d) {
       auto exe = signedExecutable(d, identity("leaf-other"));
       // The second signature must take the place of the first. The requirement names the team of
       // leaf-team, so the row would fail if the signature by leaf-other were still the one
       // consulted.
       EXPECT_TRUE(platform::signCode(exe, "com.plovane.updater", identity("leaf-team")));
       return exe; }, "certificate leaf[subject.OU] = \"ABCDE12345\"", nullptr},
    {"ExecutableAlteredInLastChunk", [](auto& d) { auto exe = signedExecutable(d, identity("leaf-team")); flipByte(exe, (3 << 20) / 2); return exe; }, nullptr, "executable was modified"},
    {"ExecutableAlteredSignature", [](auto& d) { auto exe = signedExecutable(d, identity("leaf-team")); flipByte(exe, (3 << 20) / 2 + 200); return exe; }, nullptr, "signature is"},
    {"ExecutableTruncated", [](auto& d) { auto exe = signedExecutable(d, identity("leaf-team")); fs::resize_file(exe, fs::file_size(exe) - 1); return exe; }, nullptr, "not signed at all"},
    {"ExecutableUnsigned", [](auto& d) { return makeExecutable(d); }, nullptr, "not signed at all"},
    {"ExecutableAdHocFailsAnchor", [](auto& d) { return signedExecutable(d, std::nullopt); }, "anchor apple generic", rejectedByRequirement.c_str()},
    {"ExecutableOutsideTheRoot", [](auto& d) { return signedExecutable(d, identity("leaf-outside")); }, nullptr, "does not reach the trust anchor"},
};

// Carries no state of its own; it only gives the test below its parameter.
class ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// Builds the code, compiles the requirement if there is one, runs the check and compares the
// outcome with the row.
TEST_P(ValidityTest, Outcome) {
  const ValidityCase& c = GetParam();
  TempDir dir;
  fs::path path = c.make(dir.path());
  // An ASSERT that fails in a fixture helper leaves only that helper, and the builder carries on
  // with half-made code. Stopping here keeps such a setup error from passing as an expected
  // rejection.
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto code = platform::staticCodeCreateWithPath(path, platform::CodeSigningFlags::none);
  ASSERT_TRUE(code);
  // Declared outside the branch because the check receives a pointer to it, which must outlive the
  // compiled result. It stays empty for rows without a requirement, and the check then gets null.
  std::optional<platform::Requirement> requirement;
  if (c.requirement) {
    auto compiled = platform::requirementCreateWithString(c.requirement, platform::CodeSigningFlags::none);
    ASSERT_TRUE(compiled) << c.requirement;
    requirement = std::move(*compiled);
  }
  // The anchor is passed in by hand, so the outcome does not depend on the trust anchor this build
  // was configured with.
  auto status = platform::codesign::checkValidityWithAnchor(*code, c.flags,
                                                            requirement ? &*requirement : nullptr, c.anchor);
  if (!c.error) {
    EXPECT_TRUE(status) << status.error().message;
  } else {
    ASSERT_FALSE(status) << "expected: " << c.error;
    // Only part of the message is compared, so a row may give the reason with or without the path
    // that follows it.
    EXPECT_NE(status.error().message.find(c.error), std::string::npos) << status.error().message;
    EXPECT_EQ(status.error().message.find('\n'), std::string::npos) << "one line";
  }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codesign, ValidityTest, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One static code object serves all three checks, so a result remembered from an earlier check
// would show up as a wrong answer in the last.
TEST(CodesignTest, VerifyingTwiceGivesTheSameResultAndSeesLaterChanges) {
  TempDir dir;
  fs::path app = makeSignedApp(dir.path());
  auto code = platform::staticCodeCreateWithPath(app, platform::CodeSigningFlags::none);
  auto requirement = platform::requirementCreateWithString(kFullRequirement, platform::CodeSigningFlags::none);
  ASSERT_TRUE(code && requirement);
  auto check = [&] {
    return platform::codesign::checkValidityWithAnchor(*code, kStrict, &*requirement,
                                                       (kPki / "root.pem").string());
  };
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
  // The file changes while the code object stays the same; the next check must read the contents
  // again to notice.
  appendTo(app / "Contents/Resources/app.js", "//");
  EXPECT_FALSE(check());
}

TEST(CodesignTest, ProgramsUseTheBuildTimeTrustAnchor) {
  // The call below takes no anchor and relies on the configured one. With another root there, an
  // app signed by the test PKI would be rejected for a reason that has nothing to do with this
  // test.
  if (fs::path(platform::trustAnchorPath()) != kPki / "root.pem") {
    GTEST_SKIP() << "PLOVANE_TRUST_ANCHOR is set to another root";
  }
  TempDir dir;
  fs::path app = makeSignedApp(dir.path());
  auto code = platform::staticCodeCreateWithPath(app, platform::CodeSigningFlags::none);
  auto requirement = platform::requirementCreateWithString(kFullRequirement, platform::CodeSigningFlags::none);
  ASSERT_TRUE(code && requirement);
  EXPECT_TRUE(platform::staticCodeCheckValidity(*code, kStrict, &*requirement));
}

// A folder is taken as a bundle even without an Info.plist, and a regular file as an executable;
// creating the object does not require a signature. An absent path, a named pipe and an empty path
// give no object.
TEST(CodesignTest, StaticCodeNeedsABundleOrAnExecutable) {
  TempDir dir;
  fs::path exe = makeExecutable(dir.path());
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test where
  // a refusal is expected.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::staticCodeCreateWithPath(dir.path(), CodeSigningFlags::none)->kind(), platform::StaticCode::Kind::bundle);
  EXPECT_EQ(platform::staticCodeCreateWithPath(exe, CodeSigningFlags::none)->kind(), platform::StaticCode::Kind::executable);
  EXPECT_FALSE(platform::staticCodeCreateWithPath(dir / "absent.app", CodeSigningFlags::none));
  EXPECT_FALSE(platform::staticCodeCreateWithPath(dir / "fifo", CodeSigningFlags::none));
  EXPECT_FALSE(platform::staticCodeCreateWithPath("", CodeSigningFlags::none));
}

// Covers two kinds of refusal: bundles whose contents cannot be sealed, then wrong arguments for
// an executable that could be signed.
TEST(CodesignTest, SigningRefusesWhatItCannotSeal) {
  struct Refusal {
    const char* name;
    // Null means that the app is left as makeApp built it, with its extension unsigned, which is
    // the refusal tested by that row.
    std::function<void(const fs::path& app)> damage;
    const char* error;
  };
  // An ad hoc signature is enough here, because the outer signing asks that nested code be signed,
  // not by whom.
  auto signNested = [](const fs::path& app) {
    ASSERT_TRUE(platform::signCode(app / "Contents/PlugIns/PlovaneSafari.appex", "com.plovane.desktop.safari",
                                   std::nullopt));
  };
  const Refusal refusals[] = {
      {"unsigned nested bundle", nullptr, "nested code is not signed: Contents/PlugIns/PlovaneSafari.appex"},
      {"missing main executable", [](auto& a) { fs::remove(a / "Contents/MacOS/Plovane"); }, "main executable is missing"},
      {"no Info.plist", [](auto& a) { fs::remove(a / "Contents/Info.plist"); }, "Info.plist"},
      {"file name that is not UTF-8", [](auto& a) { writeFile(a / "Contents/Resources/\xff.txt", "x"); }, "file name cannot be sealed"},
      {"named pipe", [](auto& a) { ::mkfifo((a / "Contents/Resources/pipe").c_str(), 0600); }, "unsupported file type"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    TempDir dir;
    fs::path app = makeApp(dir.path());
    if (refusal.damage) {
      // The extension is signed before the damage is done. Left unsigned, it could be the reason
      // for the refusal and hide the one the row expects.
      signNested(app);
      refusal.damage(app);
    }
    auto status = platform::signCode(app, kAppIdentifier, identity("leaf-team"));
    ASSERT_FALSE(status);
    // The reason is checked as well as the refusal, since a bundle refused for some other cause
    // would prove nothing about the damage.
    EXPECT_NE(status.error().message.find(refusal.error), std::string::npos) << status.error().message;
  }
  TempDir dir;
  fs::path exe = makeExecutable(dir.path());
  // An identifier may be neither empty nor contain a space. The executable itself is fit for
  // signing, so each refusal from here on is due to the arguments.
  EXPECT_FALSE(platform::signCode(exe, "has space", std::nullopt));
  EXPECT_FALSE(platform::signCode(exe, "", std::nullopt));
  // identity() only puts paths together, so a leaf that was never generated is noticed when
  // signing tries to use its files.
  EXPECT_FALSE(platform::signCode(exe, "com.plovane.updater", identity("leaf-team-missing")));
  SigningIdentity mismatched = identity("leaf-team");
  // Both files are valid on their own; the certificate simply does not belong to this key.
  mismatched.privateKeyPemPath = (kPki / "leaf-other.key").string();
  EXPECT_FALSE(platform::signCode(exe, "com.plovane.updater", mismatched));
  auto unchanged = fs::file_size(exe);
  // The content is 1,572,864 filler bytes after a 4-byte header, 1,572,868 in all. A signature
  // added by one of the refused calls would make the file longer.
  EXPECT_EQ(unchanged, (3u << 20) / 2 + 4) << "a refused signing leaves the file as it was";
}

// Signing changes the file's contents but must leave it usable: same mode, still executable,
// nothing else in its folder.
TEST(CodesignTest, SignedExecutableKeepsItsModeAndStillRuns) {
  TempDir dir;
  fs::path script = dir / "tool.sh";
  // The mode 0750 is neither the 0644 that writeFile uses by default nor the usual 0755, so a mode
  // set anew during signing would be noticed. The explicit exit ends the shell before it reaches
  // the signature appended to the script.
  writeFile(script, "#!/bin/sh\nexit 7\n", fs::perms(0750));
  ASSERT_TRUE(platform::signCode(script, "com.plovane.tool", identity("leaf-team")));
  EXPECT_EQ(fs::status(script).permissions(), fs::perms(0750));
  int status = std::system(("'" + script.string() + "'").c_str());
  // The unusual status 7 shows that the script's own lines ran; a shell that failed to start it or
  // tripped over the signature would report something else.
  EXPECT_EQ(WEXITSTATUS(status), 7);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), script) << "no temporary file is left behind";
  }
}

TEST(CodesignTest, PkiScriptIsIdempotentAndSafeToRunConcurrently) {
  TempDir dir;
  fs::path out = dir / "pki";
  std::string command = std::string("bash '") + PLOVANE_MAKE_PKI + "' '" + out.string() + "'";
  // Three runs start together on a folder that does not exist yet, and a fourth follows once they
  // have ended. The status checked is that of the fourth, which finds the PKI already made; what
  // the three left behind is judged by the files below.
  std::string three = "(" + command + " & " + command + " & " + command + " & wait) && " + command;
  ASSERT_EQ(std::system(three.c_str()), 0);
  for (const char* name : {"root", "intermediate", "leaf-team", "leaf-other", "leaf-nomarker", "leaf-outside"}) {
    EXPECT_TRUE(fs::is_regular_file(out / (std::string(name) + ".pem"))) << name;
    // Only the read permission for other users is tested, so the script is free to choose the
    // owner and group bits.
    EXPECT_EQ(fs::status(out / (std::string(name) + ".key")).permissions() & fs::perms::others_read,
              fs::perms::none) << name;
  }
  // One generation won: a leaf signed with its key chains to its root.
  fs::path exe = makeExecutable(dir.path());
  // Built by hand because identity() points into the shared PKI and not into the one just
  // generated.
  SigningIdentity id{(out / "leaf-team.pem").string(), (out / "leaf-team.key").string(), ""};
  ASSERT_TRUE(platform::signCode(exe, "com.plovane.updater", id));
  auto code = platform::staticCodeCreateWithPath(exe, CodeSigningFlags::none);
  ASSERT_TRUE(code);
  // This PKI has a root of its own, so its root must be the anchor; the shared one would not
  // match. If the runs had mixed their files, the leaf, its key and the root would not fit
  // together, and the signing or this check would fail.
  EXPECT_TRUE(platform::codesign::checkValidityWithAnchor(*code, kStrict, nullptr, (out / "root.pem").string()));
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(out)) {
    // The iterator leaves out "." and "..", so a name with a leading dot here is a real entry that
    // a run did not clear away.
    if (entry.path().filename().string()[0] == '.') leftovers.push_back(entry.path());
  }
  EXPECT_TRUE(leftovers.empty()) << "no work folder is left behind";
}

}  // namespace
}  // namespace plovane::testing::codesign
