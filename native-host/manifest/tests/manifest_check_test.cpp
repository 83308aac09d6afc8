// The faults of one manifest, as a table: each case alters a sound manifest the way users'
// registrations break, and names exactly the faults the check must find.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "plovane/manifest/manifest_check.h"
#include "temp_dir.h"

namespace plovane::manifest {
namespace {

// Passed to checkManifest as the name the manifest should have; a valid name that differs from it
// is a name-mismatch.
const std::string kName = "com.plovane.native_host";
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
// Built from kId, so it must stay below it: constants in one source file are initialised from top
// to bottom.
const std::string kOrigin = "chrome-extension://" + kId + "/";

// Provides a sound manifest together with real files for its path to name, since the check looks
// at the file system as well as at the text.
class ManifestCheck : public ::testing::Test {
 protected:
  // Prepares one target for each kind of path: a file that can be executed, one with mode 0644
  // that cannot, and a folder.
  void SetUp() override {
    host_ = (dir_ / "host").string();
    std::ofstream(host_) << "#!/bin/sh\n";
    std::filesystem::permissions(host_, std::filesystem::perms(0755));
    notExecutable_ = (dir_ / "not-executable").string();
    std::ofstream(notExecutable_) << "#!/bin/sh\n";
    std::filesystem::permissions(notExecutable_, std::filesystem::perms(0644));
    folder_ = (dir_ / "folder").string();
    std::filesystem::create_directory(folder_);
  }

  // Builds a new object on each call, so an edit made for one case cannot reach the next. The path
  // is the executable made in SetUp, which is what makes the manifest sound.
  boost::json::object sound() const {
    return {{"name", kName}, {"description", "d"}, {"path", host_}, {"type", "stdio"},
            {"allowed_origins", boost::json::array{boost::json::string(kOrigin)}}};
  }

  testing::TempDir dir_{"plovane-manifest-check"};
  std::string host_, notExecutable_, folder_;
};

// Reduces the findings to their codes and keeps their order, so a comparison also catches a fault
// reported twice or in another place.
std::vector<std::string> codes(const ManifestFacts& facts) {
  std::vector<std::string> out;
  for (const Finding& f : facts.findings) out.emplace_back(faultCode(f.fault));
  return out;
}

TEST_F(ManifestCheck, FindsEachFault) {
  using Edit = std::function<void(boost::json::object&)>;
  // The edit changes a sound manifest in place, and faults lists exactly what must be found; an
  // empty list means that the change does no harm.
  struct Case {
    const char* what;
    Edit edit;
    std::vector<std::string> faults;
  };
  // Some results are easy to get wrong. A missing name is name-invalid alone, without a
  // name-mismatch beside it. A file path with a trailing slash is path-not-found, not
  // path-not-file. An origin lacking only its slash is origin-invalid alone, while a scheme in
  // capitals also brings extension-not-allowed. In the last case the path fault comes first
  // although the edit sets the type first, so the order does not follow the edits.
  const Case cases[] = {
      {"sound", [](auto&) {}, {}},
      {"extra keys are ignored", [](auto& m) { m["extra"] = 1; }, {}},
      {"identifier in capitals", [](auto& m) { m["allowed_origins"] = boost::json::array{"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"}; }, {}},
      {"a second allowed extension", [](auto& m) { m["allowed_origins"].as_array().push_back(boost::json::string("chrome-extension://" + std::string(32, 'p') + "/")); }, {}},
      {"name other than the file's", [](auto& m) { m["name"] = "com.plovane.other"; }, {"name-mismatch"}},
      {"name with a capital", [](auto& m) { m["name"] = "com.plovane.Native_host"; }, {"name-invalid"}},
      {"name missing", [](auto& m) { m.erase("name"); }, {"name-invalid"}},
      {"description missing", [](auto& m) { m.erase("description"); }, {"description-invalid"}},
      {"description empty", [](auto& m) { m["description"] = ""; }, {"description-invalid"}},
      {"path relative", [](auto& m) { m["path"] = "plovane-native-host"; }, {"path-relative"}},
      {"path relative to the folder", [](auto& m) { m["path"] = "./plovane-native-host"; }, {"path-relative"}},
      {"path missing", [](auto& m) { m.erase("path"); }, {"path-invalid"}},
      {"path empty", [](auto& m) { m["path"] = ""; }, {"path-invalid"}},
      {"path not a string", [](auto& m) { m["path"] = 7; }, {"path-invalid"}},
      {"executable gone", [this](auto& m) { m["path"] = host_ + ".gone"; }, {"path-not-found"}},
      {"path with a trailing slash", [this](auto& m) { m["path"] = host_ + "/"; }, {"path-not-found"}},
      {"path names a folder", [this](auto& m) { m["path"] = folder_; }, {"path-not-file"}},
      {"executable bit removed", [this](auto& m) { m["path"] = notExecutable_; }, {"path-not-executable"}},
      {"path not normalised but sound", [this](auto& m) { m["path"] = folder_ + "/.." + "//host"; }, {}},
      {"type missing", [](auto& m) { m.erase("type"); }, {"type-invalid"}},
      {"type in capitals", [](auto& m) { m["type"] = "STDIO"; }, {"type-invalid"}},
      {"origins missing", [](auto& m) { m.erase("allowed_origins"); }, {"origins-invalid"}},
      {"origins empty", [](auto& m) { m["allowed_origins"] = {}; }, {"origins-invalid"}},
      {"origins a string", [](auto& m) { m["allowed_origins"] = kOrigin; }, {"origins-invalid"}},
      {"origin without trailing slash", [](auto& m) { m["allowed_origins"] = boost::json::array{"chrome-extension://" + kId}; }, {"origin-invalid"}},
      {"scheme in capitals", [](auto& m) { m["allowed_origins"] = boost::json::array{"CHROME-EXTENSION://" + kId + "/"}; }, {"origin-invalid", "extension-not-allowed"}},
      {"wildcard beside the origin", [](auto& m) { m["allowed_origins"].as_array().push_back("chrome-extension://*/"); }, {"origin-invalid"}},
      {"origin not a string", [](auto& m) { m["allowed_origins"] = boost::json::array{1}; }, {"origin-invalid", "extension-not-allowed"}},
      {"another extension only", [](auto& m) { m["allowed_origins"] = boost::json::array{"chrome-extension://" + std::string(32, 'p') + "/"}; }, {"extension-not-allowed"}},
      {"several faults at once", [](auto& m) { m["type"] = "pipe"; m["path"] = "host"; }, {"path-relative", "type-invalid"}},
  };
  for (const Case& c : cases) {
    boost::json::object manifest = sound();
    c.edit(manifest);
    // The check receives serialised text, as it would from a manifest on disk, and the identifier
    // that must be allowed. An empty list there would ask for no particular extension.
    const ManifestFacts facts = checkManifest(kName, boost::json::serialize(manifest), {kId});
    EXPECT_EQ(codes(facts), c.faults) << c.what;
    // A fault added without a text for the user fails here as soon as a case produces it.
    for (const Finding& f : facts.findings) EXPECT_FALSE(describe(f).empty()) << c.what;
  }
}

TEST_F(ManifestCheck, TextThatIsNotAManifestObject) {
  // "[]" and "\"text\"" are valid JSON but not objects, and they get the same code as broken or
  // empty text. It is the only finding: the missing fields are not reported on top of it.
  for (const std::string text : {"{name", "[]", "\"text\"", "", "{\"name\":1,}"})
    EXPECT_EQ(codes(checkManifest(kName, text, {kId})), std::vector<std::string>{"not-json"}) << text;
}

TEST_F(ManifestCheck, OriginToStartTheHostWith) {
  boost::json::object manifest = sound();
  // The origin is written in capitals, so the expected kOrigin can come out only if the identifier
  // is turned into lower case.
  manifest["allowed_origins"] = boost::json::array{"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"};
  const std::string text = boost::json::serialize(manifest);
  // The caller's origin as the browser passes it: lower case, with its slash.
  EXPECT_EQ(checkManifest(kName, text, {}).origin, kOrigin);
  // Asking for the identifier must give the same origin as asking for none, where the manifest is
  // the only source for it.
  EXPECT_EQ(checkManifest(kName, text, {kId}).origin, kOrigin);
  EXPECT_EQ(checkManifest(kName, text, {}).hostPath, host_);
  // Without its trailing slash the only entry is not a valid origin, so there is none to start the
  // host with, and the field stays empty instead of holding a repaired form.
  manifest["allowed_origins"] = boost::json::array{"chrome-extension://" + kId};
  EXPECT_EQ(checkManifest(kName, boost::json::serialize(manifest), {}).origin, std::nullopt);
}

}  // namespace
}  // namespace plovane::manifest
