#pragma once
// The update job, the result documents and the two JSON files the updater reads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle_tree.h"
#include "plovane/updater/rules.h"
#include "plovane/common/result.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace plovane::updater {

// A real job file is well under 1 KiB; 64 times that leaves room for long paths and extra
// keys while a huge or endless file (a device, a growing file) is refused before it is read.
inline constexpr std::size_t kMaxJobFileBytes = 64 * 1024;
// A real health file holds two short strings and perhaps a few more.
inline constexpr std::size_t kMaxHealthFileBytes = 1024;
// Nesting allowed in either file. Both are flat objects, but keys other than the ones read
// may hold anything, so the cap is far above any real file; and it keeps the parser, which
// recurses once per level, well inside the smallest thread stack (a release build needs
// under 96 KiB at the cap; the tests run it on 512 KiB).
// Deeper text does not decode.
inline constexpr std::size_t kMaxJsonDepth = 1024;

// Decodes job-file text: one JSON object holding all eight keys, `parentPid` an integer in
// the signed 32-bit range and the seven others strings. Other keys are ignored; no content
// rule is applied here. A failure is a platform (decoding) error.
Result<Job> decodeJob(std::string_view text);

// A JSON value's kind in words ("a string", "a number", "null", ...), as fault texts name it.
const char* jsonKindName(const boost::json::value& value);

// Why job-file text does not decode, for programs that explain a refusal: the decoder's own
// reading, so the two never disagree.
struct JobFieldFault {
  std::string field;   // the key; empty when the text as a whole is at fault
  std::string found;   // "missing", or the kind of value there ("a number", "null", ...)
  std::string wanted;  // what decoding needs there
  // In words: "\"team\" is missing", "\"parentPid\" is a string, not an integer in the
  // signed 32-bit range", "the file is not one JSON object".
  std::string text() const;
  bool operator==(const JobFieldFault&) const = default;
};
// Every fault, the fields in the job's order; empty exactly when `decodeJob` accepts `text`.
std::vector<JobFieldFault> jobFieldFaults(std::string_view text);
// What decoding needs, in words.
std::string_view jobFileShape();

// A result document: text keys to booleans or texts.
using DocumentValue = std::variant<bool, std::string>;
using Document = std::map<std::string, DocumentValue>;

Document successDocument(const Job& job);
Document failureDocument(const Job& job, const Error& error);

// Compact JSON text of `document`: no spaces, no line breaks, no trailing newline.
std::string serialize(const Document& document);

// Stores `document` at `path` atomically with mode 0600; the file is never visible with
// other permissions. A failure is the platform's error naming `path`.
Status write(const Document& document, const std::string& path);

// Whether health-file text declares the application healthy: a JSON object whose values are
// all strings, with "nonce" and "version" equal to the job's.
bool healthFileMatches(std::string_view text, const Job& job);
// Why it does not, in words ("\"version\" is \"1.0.0\", the job's is \"2.0.0\""); empty when
// it does. The same reading as `healthFileMatches`, for programs that explain a rollback.
std::string healthFileFault(std::string_view text, const Job& job);

// What an update on trial leaves beside the application, so that the next run can roll it
// back if this one is killed: whose update it was, where its result files go, and which
// bundle was the installed one (by identity, which renames keep).
struct TrialRecord {
  std::string nonce;
  std::string version;
  std::string job;
  std::string resultFile;
  FileIdentity oldBundle;
  FileIdentity newBundle;    // the bundle on trial: only it is ever rolled back (all zero in a
                             // record of an earlier release, which did not name it)
  std::string oldVersion;    // what the old bundle declared; empty when it declared nothing
  // The folders `job` and `resultFile` reached when the trial began: the result documents of
  // an interrupted update go only where these paths still reach them (all zero in a record of
  // an earlier release).
  FileIdentity jobFolder;
  FileIdentity resultFolder;
  bool operator==(const TrialRecord&) const = default;
};
// A record holds two paths of a job file at most.
inline constexpr std::size_t kMaxTrialRecordBytes = kMaxJobFileBytes;

std::string encodeTrialRecord(const TrialRecord& record);
// Empty when the text is not a whole record.
std::optional<TrialRecord> decodeTrialRecord(std::string_view text);

// The path of the job directory's "result.json": plain concatenation with `job`.
std::string jobResultPath(const Job& job);

}  // namespace plovane::updater
