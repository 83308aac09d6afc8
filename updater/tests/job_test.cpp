/*
 * Exercises the updater's job handling from JSON text to result file: decoding a job, judging its
 * values, matching a health file, keeping a trial record, rendering errors and writing the result.
 * Decoding and checking are separate stages: decodeJob settles which keys are present and their
 * types, and checkJob then judges the values of the decoded Job. The tests of these stages start
 * from the valid job that jobText builds and change it, so a verdict can be traced to that change.
 * The write test works on real files inside a temporary folder of its own.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <tuple>

#include "install.h"
#include "patterns.h"
#include "job.h"
#include "plovane/common/file_io.h"
#include "temp_dir.h"
#include "update_error.h"

namespace plovane::updater {
namespace {

// 48 lowercase hexadecimal characters, a run of sixteen repeated three times. The length matters:
// checkJob refuses 47 characters further down.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives a complete job that decodes and that checkJob accepts for an updater with process id 999.
// Overrides must be the text of a JSON object, and it can change or add a key but not remove one,
// so the cases with a missing key parse the result and erase the member themselves.
std::string jobText(const std::string& overrides) {
  // `overrides` replaces or adds members: the object is built from the defaults then these.
  boost::json::object object{{"app", "/Applications/Plovane.app"},
                             {"stagedApp", "/jobs/1/stage/Plovane.app"},
                             {"version", "1.4.2"},
                             {"team", "ABCDE12345"},
                             {"parentPid", 4242},
                             {"nonce", kNonce},
                             {"job", "/jobs/1"},
                             {"resultFile", "/jobs/result-copy.json"}};
  // An empty string is not a JSON text and parse would throw on it, so it stands for the defaults
  // alone.
  if (!overrides.empty()) {
    const boost::json::value changes = boost::json::parse(overrides);
    // The subscript inserts a key that is absent and finds one that is present, so this loop both
    // adds "extra" and replaces "version".
    for (const auto& member : changes.as_object()) object[member.key()] = member.value();
  }
  return boost::json::serialize(object);
}

TEST(DecodeJob, AcceptsTheEightKeysAndIgnoresOthers) {
  // The unknown member holds an object with an array inside, which shows that neither an unlisted
  // key nor the type of its value counts against the job.
  Result<Job> job = decodeJob(jobText(R"({"extra": {"nested": [1, 2]}})"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->app, "/Applications/Plovane.app");
  EXPECT_EQ(job->stagedApp, "/jobs/1/stage/Plovane.app");
  EXPECT_EQ(job->version, "1.4.2");
  EXPECT_EQ(job->team, "ABCDE12345");
  EXPECT_EQ(job->parentPid, 4242);
  EXPECT_EQ(job->nonce, kNonce);
  EXPECT_EQ(job->job, "/jobs/1");
  EXPECT_EQ(job->resultFile, "/jobs/result-copy.json");

  // Content rules belong to the job check, not to decoding.
  EXPECT_TRUE(decodeJob(jobText(R"({"version": "2.1", "parentPid": -7})")).ok());
  // Both ends of the signed 32-bit range decode. The table of malformed jobs below takes one step
  // beyond each, 2147483648 and -2147483649, and expects a refusal.
  EXPECT_EQ(decodeJob(jobText(R"({"parentPid": 2147483647})"))->parentPid, 2147483647);
  EXPECT_EQ(decodeJob(jobText(R"({"parentPid": -2147483648})"))->parentPid, -2147483648LL);
}

// Each malformed job with the fault the decoder names for it: `jobFieldFaults` is the
// decoder's own reading, so it names a fault exactly when decoding fails.
TEST(DecodeJob, RejectsEveryMalformedJobAndNamesTheFault) {
  const std::string missingNonce = [] {
    auto object = boost::json::parse(jobText("")).as_object();
    object.erase("nonce");
    return boost::json::serialize(object);
  }();
  // The arrays sit inside the outer object, so the text is kMaxJsonDepth + 1 levels deep: 33 if
  // the cap were 32. The brackets balance, so the text is well formed. The job's keys are missing
  // too, yet the depth must be the only fault reported.
  const std::string tooDeep = R"({"extra":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  const std::string notAnObject = "the file is not one JSON object";
  // Shared ending of the parentPid faults. The words before it name the JSON kind that was found,
  // so a fraction and an integer out of range both read "is a number".
  const std::string pidWanted = ", not an integer in the signed 32-bit range";
  // Each row holds a name, the job text and the one fault expected. The value 18446744073709551615
  // is 2^64 - 1, which still fits an unsigned 64-bit integer; plain narrowing to 32 bits would
  // turn it into -1, so the range has to be checked before any conversion.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"empty text", "", notAnObject},
      {"not JSON", "{app:", notAnObject},
      {"an array", "[" + jobText("") + "]", notAnObject},
      {"two values", jobText("") + jobText(""), notAnObject},
      {"nested beyond the cap", tooDeep, "the file is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
      {"a missing key", missingNonce, "\"nonce\" is missing"},
      {"a null value", jobText(R"({"team": null})"), "\"team\" is null, not a string"},
      {"parentPid as a string", jobText(R"({"parentPid": "4242"})"), "\"parentPid\" is a string" + pidWanted},
      {"parentPid as a fraction", jobText(R"({"parentPid": 4242.5})"), "\"parentPid\" is a number" + pidWanted},
      {"parentPid above 32 bits", jobText(R"({"parentPid": 2147483648})"), "\"parentPid\" is a number" + pidWanted},
      {"parentPid below 32 bits", jobText(R"({"parentPid": -2147483649})"), "\"parentPid\" is a number" + pidWanted},
      {"parentPid beyond 64 bits", jobText(R"({"parentPid": 18446744073709551615})"), "\"parentPid\" is a number" + pidWanted},
      {"version as a number", jobText(R"({"version": 2})"), "\"version\" is a number, not a string"},
      {"a key in another case", [] {
         auto object = boost::json::parse(jobText("")).as_object();
         // Keys are compared with their case. "resultfile" is then just another unknown key, which
         // is ignored, and the fault left is the missing "resultFile".
         object.erase("resultFile");
         object["resultfile"] = "/x";
         return boost::json::serialize(object);
       }(), "\"resultFile\" is missing"},
  };
  for (const auto& [name, text, fault] : cases) {
    SCOPED_TRACE(name);
    Result<Job> job = decodeJob(text);
    ASSERT_FALSE(job.ok());
    // A decoding failure is kept apart from the updater's own errors, while a refusal by checkJob
    // reads as invalid("Invalid update job").
    EXPECT_FALSE(isUpdateError(job.error()));
    const std::vector<JobFieldFault> faults = jobFieldFaults(text);
    // This must be an ASSERT, because front() on an empty vector is undefined behaviour.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults.front().text(), fault);
  }
  // The values 2.1 and -7 would be refused by checkJob, but they have the right types, so the
  // decoder has no fault to name.
  EXPECT_EQ(jobFieldFaults(jobText(R"({"extra": {"nested": [1, 2]}, "version": "2.1", "parentPid": -7})")),
            std::vector<JobFieldFault>{});
  // Every field is named, in the job's order, not only the first.
  const std::vector<JobFieldFault> all = jobFieldFaults(R"({"version":[],"parentPid":true})");
  std::vector<std::string> texts;
  for (const JobFieldFault& fault : all) texts.push_back(fault.text());
  // The input gives only "version" and "parentPid", yet they come third and fifth here: the order
  // follows the job's fields, not the text. Comparing whole vectors checks count and order
  // together.
  EXPECT_EQ(texts, (std::vector<std::string>{"\"app\" is missing", "\"stagedApp\" is missing",
                                             "\"version\" is an array, not a string", "\"team\" is missing",
                                             "\"parentPid\" is a boolean" + pidWanted, "\"nonce\" is missing",
                                             "\"job\" is missing", "\"resultFile\" is missing"}));
}

TEST(CheckJob, AppliesEachRule) {
  Result<Job> base = decodeJob(jobText(""));
  ASSERT_TRUE(base.ok());
  const pid_t self = 999;
  // The unchanged job has to pass first; otherwise the rows that expect a refusal could succeed
  // for an unrelated reason.
  EXPECT_TRUE(checkJob(*base, self).ok());
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the row for the updater's
    // own process id spells out 999 and must stay equal to self.
    void (*change)(Job&);
    bool valid;
  };
  // Rows sit on both sides of the limits: a nonce of 47 characters fails and one of 48 passes,
  // parentPid 1 fails and 2 passes, and teams of nine and eleven fail around the ten of the base
  // job.
  const Case cases[] = {
      {"version 2.10.0", [](Job& j) { j.version = "2.10.0"; }, true},
      {"version 2.10", [](Job& j) { j.version = "2.10"; }, false},
      {"version 2.10.0.1", [](Job& j) { j.version = "2.10.0.1"; }, false},
      {"version 2.10.0-beta", [](Job& j) { j.version = "2.10.0-beta"; }, false},
      {"version with a trailing line break", [](Job& j) { j.version = "2.10.0\n"; }, false},
      {"team with lowercase", [](Job& j) { j.team = "ABCDe12345"; }, false},
      {"team of nine", [](Job& j) { j.team = "ABCDE1234"; }, false},
      {"team of eleven", [](Job& j) { j.team = "ABCDE123456"; }, false},
      {"team with a quote", [](Job& j) { j.team = "ABCDE1234\""; }, false},
      {"nonce in uppercase", [](Job& j) { j.nonce = std::string(48, 'A'); }, false},
      {"nonce of 47", [](Job& j) { j.nonce = std::string(47, 'a'); }, false},
      {"nonce of 48", [](Job& j) { j.nonce = std::string(48, 'f'); }, true},
      {"app not Plovane.app", [](Job& j) { j.app = "/Applications/Other.app"; }, false},
      {"app in another case", [](Job& j) { j.app = "/Applications/plovane.app"; }, false},
      {"app without a folder", [](Job& j) { j.app = "Plovane.app"; }, false},
      {"parentPid 2", [](Job& j) { j.parentPid = 2; }, true},
      {"parentPid 1", [](Job& j) { j.parentPid = 1; }, false},
      {"parentPid 0", [](Job& j) { j.parentPid = 0; }, false},
      {"parentPid negative", [](Job& j) { j.parentPid = -5; }, false},
      {"parentPid is the updater", [](Job& j) { j.parentPid = 999; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from deciding the next row's verdict.
    Job job = *base;
    c.change(job);
    Status checked = checkJob(job, self);
    EXPECT_EQ(checked.ok(), c.valid) << c.name;
    if (!checked.ok()) {
      // The refusal has the same text whichever rule failed, so the row's name is what tells the
      // cases apart.
      EXPECT_EQ(errorText(checked.error()), R"(invalid("Invalid update job"))");
    }
  }
}

// The text rules are scans: a megabyte-long value is judged in linear time and constant
// stack (a backtracking matcher overflowed the stack on a few ten thousand digits).
TEST(CheckJob, JudgesMegabyteValuesWithoutRecursing) {
  Result<Job> base = decodeJob(jobText(""));
  ASSERT_TRUE(base.ok());
  // 1,048,576 digits fit no built-in integer type, so a version part cannot be judged by
  // converting it to a number.
  const std::string digits(1 << 20, '7');
  const std::pair<std::string, bool> versions[] = {
      {"1.2." + digits, true},
      {digits + "." + digits + "." + digits, true},
      {digits, false},
      {digits + ".", false},
      {"1.2." + digits + "x", false},
      {"1.2.3." + digits, false},
  };
  for (const auto& [version, valid] : versions) {
    Job job = *base;
    job.version = version;
    // Prints the length instead of the version, which would put megabytes into the failure
    // message.
    EXPECT_EQ(checkJob(job, 999).ok(), valid) << version.size();
  }
  Job job = *base;
  job.team = std::string(1 << 20, 'A');
  EXPECT_FALSE(checkJob(job, 999).ok());
  // Starts again from the valid job, so that the overlong team does not decide the nonce's result.
  job = *base;
  job.nonce = std::string(1 << 20, 'a');
  EXPECT_FALSE(checkJob(job, 999).ok());
}

TEST(HealthFile, MatchesOnlyAnObjectOfStringsWithTheJobsNonceAndVersion) {
  Job job;
  job.nonce = kNonce;
  job.version = "1.4.2";
  const std::string nonce = kNonce;
  // The fault checks after the loop pick rows by index (2, 4, 7 and 8), so a row inserted earlier
  // shifts them. Version 1.4.20 starts with the job's 1.4.2 and must still fail: the match is on
  // the whole text, not a prefix.
  const std::pair<std::string, bool> cases[] = {
      {R"({"nonce":")" + nonce + R"(","version":"1.4.2"})", true},
      {R"({"version":"1.4.2","nonce":")" + nonce + R"(","pid":"12"} )", true},
      {R"({"nonce":")" + nonce + R"(","version":"1.4.2","pid":12})", false},
      {R"({"nonce":")" + nonce + R"(","version":"1.4.2","extra":null})", false},
      {R"({"nonce":")" + nonce + R"(","version":"1.4.20"})", false},
      {R"({"nonce":")" + nonce + R"(","version":"1.4.2"})", true},
      {R"({"nonce":"other","version":"1.4.2"})", false},
      {R"({"nonce":")" + nonce + R"("})", false},
      {R"({"nonce":")" + nonce + R"(","version":)", false},  // caught half-written
      {R"([")" + nonce + R"(","1.4.2"])", false},
      {"", false},
  };
  for (const auto& [text, healthy] : cases) {
    EXPECT_EQ(healthFileMatches(text, job), healthy) << text;
    // The two functions must agree: the fault text is empty exactly when the file matches.
    EXPECT_EQ(healthFileFault(text, job).empty(), healthy) << text;
  }
  // The fault names what the updater's reading stopped at.
  EXPECT_EQ(healthFileFault(cases[2].first, job),
            "member \"pid\" is a number: every value must be a string, so the whole file does not count");
  EXPECT_EQ(healthFileFault(cases[4].first, job), "\"version\" is \"1.4.20\", the job's is \"1.4.2\"");
  EXPECT_EQ(healthFileFault(cases[7].first, job), "\"version\" is missing");
  EXPECT_EQ(healthFileFault(cases[8].first, job), "it is not one JSON object");
}

// The trial record survives its round trip; a record of an earlier release, which named
// neither the bundle on trial nor the old version, still decodes; half of the new keys do not.
TEST(TrialRecordText, RoundTripsAndReadsTheEarlierReleasesRecord) {
  // The four identities carry different inode numbers, 2 to 5, so an encoder or decoder that
  // swapped two of them would break the equality.
  const TrialRecord record{std::string(48, 'a'), "2.0.0", "/jobs/1", "/out/r.json", {1, 2}, {1, 3}, "1.0.0", {1, 4}, {1, 5}};
  EXPECT_EQ(decodeTrialRecord(encodeTrialRecord(record)), record);
  const std::string earlier = R"({"nonce":")" + std::string(48, 'a') +
                              R"(","version":"2.0.0","job":"/jobs/1","resultFile":"/out/r.json","device":1,"inode":2})";
  std::optional<TrialRecord> decoded = decodeTrialRecord(earlier);
  ASSERT_TRUE(decoded);
  // The plain "device" and "inode" keys describe the old bundle; identities the record does not
  // mention stay at their default value.
  EXPECT_EQ(decoded->oldBundle, (FileIdentity{1, 2}));
  EXPECT_EQ(decoded->newBundle, FileIdentity{});
  EXPECT_EQ(decoded->jobFolder, FileIdentity{});
  // Cuts off the closing brace and appends one more member. A device number without its inode is
  // refused, although leaving out both is accepted.
  EXPECT_FALSE(decodeTrialRecord(earlier.substr(0, earlier.size() - 1) + R"(,"newDevice":1})"));
  EXPECT_FALSE(decodeTrialRecord(earlier.substr(0, earlier.size() - 1) + R"(,"jobDevice":1})"));
}

TEST(ErrorText, NamesTheCaseAndQuotesTheMessage) {
  EXPECT_EQ(errorText(invalid("Update destination exists")),
            "invalid(\"Update destination exists\")");
  // 9 characters up to and including the opening quote, 25 of message and 2 to close make 36, so
  // nothing is added around the text.
  EXPECT_EQ(errorText(invalid("Update destination exists")).size(), 36u);
  EXPECT_EQ(errorText(platformError(ENOENT, "/a/b")),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\" "
            "UserInfo={NSFilePath=/a/b}");
}

TEST(ErrorText, AHelpersSystemErrorGetsThePathAndAnUpdateErrorStaysAsItIs) {
  EXPECT_EQ(errorText(withPath(Error::system(EACCES), "/apps/job.json")),
            "Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\" "
            "UserInfo={NSFilePath=/apps/job.json}");
  EXPECT_EQ(errorText(withPath(invalid("Invalid update job"), "/apps/job.json")),
            "invalid(\"Invalid update job\")");
  // An error without a system code keeps its own text; it is no input/output error.
  EXPECT_EQ(errorText(withPath(Error::fixed("unexpected internal error"), "/apps/job.json")),
            "unexpected internal error");
  // Told apart by category, not by kind: another program's invalid input is no UpdateError.
  EXPECT_TRUE(isUpdateError(invalid("Invalid update job")));
  EXPECT_FALSE(isUpdateError(Error::fixed("Invalid update job", ErrorKind::invalid)));
}

TEST(Write, ReplacesWithCompactJsonOwnerOnly) {
  testing::TempDir dir("updater-write");
  const std::string path = (dir / "result.json").string();
  // Plants an existing file with mode 0644, so the 0600 found below shows that the old file's mode
  // is not carried over.
  ASSERT_TRUE(writeFileAtomically(path, "old", 0644).ok());
  Job job;
  job.version = "2.1";
  ASSERT_TRUE(write(failureDocument(job, invalid("Invalid update job")), path).ok());

  std::string text = *readWholeFile(path);
  // The whole text is compared, which fixes the key order, the absence of spaces and of a final
  // line break, and the escaped inner quotes. The raw string needs its own delimiter because the
  // text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(text, R"j({"error":"invalid(\"Invalid update job\")","success":false,"version":"2.1"})j");
  boost::json::object object = boost::json::parse(text).as_object();
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object.at("success"), boost::json::value(false));
  EXPECT_EQ(object.at("version"), boost::json::value("2.1"));
  EXPECT_EQ(object.at("error"), boost::json::value(R"(invalid("Invalid update job"))"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // one of those would fail too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  EXPECT_EQ(serialize(successDocument(job)), R"({"success":true,"version":"2.1"})");

  // The folder "missing" does not exist and the write does not create it, so the error is ENOENT,
  // number 2. The space after the 2 in the search text keeps codes such as 20 from matching.
  Status failed = write(successDocument(job), (dir / "missing/result.json").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(errorText(failed.error()).find("Code=2 "), std::string::npos);
  EXPECT_NE(errorText(failed.error()).find("missing/result.json"), std::string::npos);
}

}  // namespace
}  // namespace plovane::updater
