// The entry point on the recording fake: whatever a dependency throws, the run ends as a
// reported failure (both result files, exit status 1), never as an escaped exception.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <new>
#include <stdexcept>

#include "entry.h"
#include "fake_system.h"

namespace plovane::updater::testing {
namespace {

using ::testing::Contains;

// The exception starts inside the verify call, in the middle of a run. Each case must end with
// exit status 1 and a failure document in both result files, and only the error text differs
// between cases.
TEST(Entry, ReportsWhateverADependencyThrowsAsAFailure) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string error;
  };
  // Allocation and system errors are expected as POSIX errors with their number, 12 for ENOMEM and
  // 13 for EACCES. A plain standard exception keeps its what() text after the general prefix, and
  // a thrown int leaves the prefix alone.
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
  const Job job = sampleJob();
  const std::string text = boost::json::serialize(
      boost::json::object{{"app", job.app},       {"stagedApp", job.stagedApp},
                          {"version", job.version}, {"team", job.team},
                          {"parentPid", job.parentPid}, {"nonce", job.nonce},
                          {"job", job.job},       {"resultFile", job.resultFile}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that documents written in an earlier case cannot satisfy the
    // checks of this one.
    FakeSystem system;
    system.files["/jobs/1/job.json"] = text;
    // rfind with position 0 matches only at the start of the entry, so the other calls of the run
    // pass through untouched.
    system.hook = [&](const std::string& call) {
      if (call.rfind("verify ", 0) == 0) c.raise();
    };
    const char* argv[] = {"PlovaneUpdater", "/jobs/1/job.json"};
    EXPECT_EQ(runUpdater(2, argv, system), 1);
    for (const std::string& path : {std::string("/jobs/1/result.json"), job.resultFile}) {
      // Stops the test here if the document is absent, because at() below would throw.
      ASSERT_TRUE(system.written.count(path)) << path;
      const Document& result = system.written.at(path);
      EXPECT_EQ(result.at("success"), DocumentValue(false));
      EXPECT_EQ(result.at("version"), DocumentValue(std::string("1.4.2")));
      EXPECT_EQ(result.at("error"), DocumentValue(c.error));
    }
  }
}

// The update is installed and the second result file holds the success document; then the
// job folder's result.json cannot be written: the failure handler tries it again, and the
// success in the second result file stands, since the update is committed.
TEST(Entry, WritingTheSuccessDocumentToResultJsonFailsAfterTheCommit) {
  FakeSystem system;
  // The text carries the nonce and version of the sample job, so the new application counts as
  // healthy and the run gets as far as its commit.
  system.healthText = healthy();
  const Job job = sampleJob();
  system.files["/jobs/1/job.json"] =
      boost::json::serialize(boost::json::object{{"app", job.app},       {"stagedApp", job.stagedApp},
                                                 {"version", job.version}, {"team", job.team},
                                                 {"parentPid", job.parentPid}, {"nonce", job.nonce},
                                                 {"job", job.job},       {"resultFile", job.resultFile}});
  const Error full = platformError(ENOSPC, "/jobs/1/result.json");
  // The fake keeps the document before it returns this error, so the checks below can read what
  // the run tried to write.
  system.failingWrites.emplace("/jobs/1/result.json", full);
  const char* argv[] = {"PlovaneUpdater", "/jobs/1/job.json"};
  EXPECT_EQ(runUpdater(2, argv, system), 1);
  EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "write /jobs/1/result.json"), 2);
  // The outside result file comes first, then the failed success document, then the handler's
  // second try.
  const std::vector<std::string> writes = {"write /out/result.json", "write /jobs/1/result.json",
                                           "write /jobs/1/result.json"};
  std::vector<std::string> logged;
  for (const std::string& entry : system.log)
    if (entry.rfind("write ", 0) == 0) logged.push_back(entry);
  EXPECT_EQ(logged, writes);
  // Still the success document: the handler did not replace it with a failure.
  EXPECT_EQ(system.written.at("/out/result.json").at("success"), DocumentValue(true));
  const Document& last = system.written.at("/jobs/1/result.json");
  EXPECT_EQ(last.at("success"), DocumentValue(false));
  EXPECT_EQ(last.at("error"), DocumentValue(full.message));
  EXPECT_THAT(system.log, Contains("remove " + kOld)) << "the update itself stays installed";
}

}  // namespace
}  // namespace plovane::updater::testing
