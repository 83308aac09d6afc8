// The entry point on the recording fake: whatever a dependency throws, the run ends as a
// reported failure (both result files, exit status 1), never as an escaped exception.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <new>
#include <stdexcept>

#include "entry.h"
#include "fake_system.h"
#include "plovane/common/file_io.h"
#include "temp_dir.h"

namespace plovane::updater::testing {
namespace {

TEST(Entry, ReportsWhateverADependencyThrowsAsAFailure) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string error;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the disk caught fire"); },
       "unexpected internal error: the disk caught fire"},
      {"something that is not a standard exception", [] { throw 42; },
       "unexpected internal error"},
      {"an allocation failure", [] { throw std::bad_alloc(); },
       "Error Domain=NSPOSIXErrorDomain Code=12 \"Cannot allocate memory\""},
      {"a system error", [] { throw std::system_error(EACCES, std::generic_category()); },
       "Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plovane::testing::TempDir dir("updater-entry");
    Job job = sampleJob();
    job.job = dir.path().string();
    job.stagedApp = (dir / "stage/Plovane.app").string();
    job.resultFile = (dir / "copy.json").string();
    const boost::json::object text{{"app", job.app},       {"stagedApp", job.stagedApp},
                                   {"version", job.version}, {"team", job.team},
                                   {"parentPid", job.parentPid}, {"nonce", job.nonce},
                                   {"job", job.job},       {"resultFile", job.resultFile}};
    const std::string jobFile = (dir / "job.json").string();
    ASSERT_TRUE(writeFileAtomically(jobFile, boost::json::serialize(text), 0600).ok());

    FakeSystem system;
    system.hook = [&](const std::string& call) {
      if (call.rfind("verify ", 0) == 0) c.raise();
    };
    const char* argv[] = {"PlovaneUpdater", jobFile.c_str()};
    EXPECT_EQ(runUpdater(2, argv, system), 1);
    for (const std::string& path : {(dir / "result.json").string(), job.resultFile}) {
      Result<std::string> written = readWholeFile(path);
      ASSERT_TRUE(written.ok()) << path;
      const boost::json::object result = boost::json::parse(*written).as_object();
      EXPECT_EQ(result.at("success"), boost::json::value(false));
      EXPECT_EQ(result.at("version"), boost::json::value("1.4.2"));
      EXPECT_EQ(result.at("error").as_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace plovane::updater::testing
