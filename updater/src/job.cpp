/*
 * Turns the updater's JSON texts into structs and back: the job file, the health file, the trial
 * record and the result documents. Incoming text goes through parseCapped, so the same depth cap
 * holds for each reader, and malformed text comes back as an error, an empty optional or a fault
 * text. decodeJob and jobFieldFaults share readFields, and healthFileMatches only asks whether
 * healthFileFault is empty, so a verdict and its explanation come from one reading. Result
 * documents go the other way: built from the job, made into text by serialize and stored by write.
 * The functions share no mutable state.
 */
#include "job.h"

#include <boost/json.hpp>

#include <limits>

#include "plovane/common/file_io.h"
#include "update_error.h"

namespace plovane::updater {

namespace json = boost::json;

namespace {

// The library's default depth limit is 32, so the cap has to be set here for deeper files to
// parse. The other options keep their defaults, which refuse comments and trailing commas; text
// after the first value is an error too.
json::value parseCapped(std::string_view text, boost::system::error_code& ec) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return json::parse(text, ec, {}, options);
}

// Empty text is an error here, not a null value. The parser's own code is passed on, so a syntax
// error stays distinct from the wrong shape that dataCorrupted reports.
Result<json::value> parseOne(std::string_view text) {
  boost::system::error_code ec;
  json::value value = parseCapped(text, ec);
  if (ec) return platformError(std::error_code(ec));
  return value;
}

Error dataCorrupted() { return platformError(std::make_error_code(std::errc::invalid_argument)); }

// The job's fields: each a string, but for the process id.
struct Field {
  const char* key;
  std::string Job::*text;  // null for `parentPid`
};
// readFields walks this table in order, so it also sets the order of the reported faults. A row
// added here needs the same change in jobFileShape, which spells out the count and the types.
constexpr Field kFields[] = {{"app", &Job::app},     {"stagedApp", &Job::stagedApp},
                             {"version", &Job::version}, {"team", &Job::team},
                             {"parentPid", nullptr}, {"nonce", &Job::nonce},
                             {"job", &Job::job},     {"resultFile", &Job::resultFile}};
constexpr const char* kWantedText = "a string";
constexpr const char* kWantedPid = "an integer in the signed 32-bit range";

// The one reading of the fields: fills `job` with each that decodes and lists each that does
// not. Range is checked on the int64 before narrowing, so nothing wraps.
std::vector<JobFieldFault> readFields(const json::object& object, Job& job) {
  // A fault does not stop the loop, so one pass reports all of them. The job is then only partly
  // filled, and callers must look at the list before using it.
  std::vector<JobFieldFault> faults;
  for (const Field& field : kFields) {
    const char* wanted = field.text ? kWantedText : kWantedPid;
    const json::value* value = object.if_contains(field.key);
    if (!value) {
      faults.push_back({field.key, "missing", wanted});
    } else if (field.text) {
      if (const json::string* text = value->if_string())
        job.*field.text = std::string(*text);
      else
        faults.push_back({field.key, jsonKindName(*value), wanted});
    } else {
      // The parser yields an int64 only for integers that fit one: 42 passes, while 42.0 is a
      // double and anything above the int64 maximum is a uint64, so both are refused. 2147483648
      // is an int64 but fails the upper bound, and is reported as "a number, not an integer in the
      // signed 32-bit range".
      const std::int64_t* wide = value->if_int64();
      if (wide && *wide >= std::numeric_limits<std::int32_t>::min() &&
          *wide <= std::numeric_limits<std::int32_t>::max())
        job.parentPid = static_cast<std::int32_t>(*wide);
      else
        faults.push_back({field.key, jsonKindName(*value), wanted});
    }
  }
  return faults;
}

}  // namespace

const char* jsonKindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  // Reached only for a value outside the enumeration. With no default label above, a compiler can
  // warn when a kind is not handled.
  return "a value";
}

Result<Job> decodeJob(std::string_view text) {
  Result<json::value> parsed = parseOne(text);
  if (!parsed) return parsed.error();
  const json::object* object = parsed->if_object();
  if (!object) return dataCorrupted();
  // Copying the strings and building the fault list can throw; the catch turns that into the same
  // decoding error as a wrong shape.
  try {
    Job job;
    if (!readFields(*object, job).empty()) return dataCorrupted();
    return job;
  } catch (const std::exception&) {
    return dataCorrupted();
  }
}

std::string JobFieldFault::text() const {
  if (field.empty()) return "the file is " + found;
  const std::string name = "\"" + field + "\"";
  if (found == "missing") return name + " is missing";
  return name + " is " + found + ", not " + wanted;
}

std::vector<JobFieldFault> jobFieldFaults(std::string_view text) {
  boost::system::error_code ec;
  const json::value value = parseCapped(text, ec);
  // Has to come before the general test, since ec is set here too and the fault would otherwise
  // read as "not one JSON object".
  if (ec == json::error::too_deep)
    return {{"", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", "one JSON object"}};
  if (ec || !value.is_object()) return {{"", "not one JSON object", "one JSON object"}};
  Job ignored;
  return readFields(value.get_object(), ignored);
}

std::string_view jobFileShape() {
  return "one JSON object with all eight keys: \"parentPid\" an integer, the seven others strings";
}

Document successDocument(const Job& job) {
  return Document{{"success", true}, {"version", job.version}};
}

Document failureDocument(const Job& job, const Error& error) {
  return Document{{"success", false}, {"version", job.version}, {"error", errorText(error)}};
}

// The map iterates in key order and the JSON object keeps insertion order, so the text is the same
// for equal documents: a failure comes out as "error", "success", "version".
std::string serialize(const Document& document) {
  json::object object;
  for (const auto& [key, value] : document) {
    if (const bool* flag = std::get_if<bool>(&value))
      object[key] = *flag;
    else
      object[key] = std::get<std::string>(value);
  }
  return json::serialize(object);
}

Status write(const Document& document, const std::string& path) {
  // Created with 0600 from the start and renamed into place, so an existing file of any mode
  // is replaced by one that is 0600 and never readable by others in between.
  Status stored = writeFileAtomically(path, serialize(document), 0600);
  if (!stored) return withPath(stored.error(), path);
  return {};
}

bool healthFileMatches(std::string_view text, const Job& job) { return healthFileFault(text, job).empty(); }

std::string healthFileFault(std::string_view text, const Job& job) {
  Result<json::value> parsed = parseOne(text);
  const json::object* object = parsed ? parsed->if_object() : nullptr;
  if (!object) return "it is not one JSON object";
  // This pass must come before the comparison below, where get_string does not check the kind and
  // relies on every value being a string. It covers unrelated keys too: an extra "pid": 7 fails
  // the whole file.
  for (const auto& entry : *object) {
    if (!entry.value().is_string())
      return "member \"" + std::string(entry.key()) + "\" is " + jsonKindName(entry.value()) +
             ": every value must be a string, so the whole file does not count";
  }
  // The nonce is compared first, so a file that differs in both is reported by its nonce.
  for (const auto& [key, wanted] : {std::pair<const char*, const std::string*>{"nonce", &job.nonce},
                                    std::pair<const char*, const std::string*>{"version", &job.version}}) {
    const json::value* value = object->if_contains(key);
    if (!value) return std::string("\"") + key + "\" is missing";
    if (value->get_string() != *wanted)
      return std::string("\"") + key + "\" is \"" + std::string(value->get_string()) + "\", the job's is \"" +
             *wanted + "\"";
  }
  return {};
}

// "device" and "inode" without a prefix mean the old bundle. Identities are widened to uint64 and
// narrowed back on reading, which also keeps a negative value where dev_t is signed: -1 is written
// as 18446744073709551615 and becomes -1 again. Key names must stay in step with
// decodeTrialRecord.
std::string encodeTrialRecord(const TrialRecord& record) {
  return json::serialize(json::object{{"nonce", record.nonce},
                                      {"version", record.version},
                                      {"job", record.job},
                                      {"resultFile", record.resultFile},
                                      {"device", static_cast<std::uint64_t>(record.oldBundle.device)},
                                      {"inode", static_cast<std::uint64_t>(record.oldBundle.inode)},
                                      {"newDevice", static_cast<std::uint64_t>(record.newBundle.device)},
                                      {"newInode", static_cast<std::uint64_t>(record.newBundle.inode)},
                                      {"oldVersion", record.oldVersion},
                                      {"jobDevice", static_cast<std::uint64_t>(record.jobFolder.device)},
                                      {"jobInode", static_cast<std::uint64_t>(record.jobFolder.inode)},
                                      {"resultDevice", static_cast<std::uint64_t>(record.resultFolder.device)},
                                      {"resultInode", static_cast<std::uint64_t>(record.resultFolder.inode)}});
}

// A missing key, a wrong kind or a number that is negative or fractional makes the library throw,
// and the one catch below turns each of these into an empty result. A half-read record therefore
// never reaches the caller.
std::optional<TrialRecord> decodeTrialRecord(std::string_view text) {
  Result<json::value> parsed = parseOne(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& object = parsed->as_object();
  try {
    auto string = [&](std::string_view key) { return std::string(object.at(key).as_string()); };
    TrialRecord record;
    record.nonce = string("nonce");
    record.version = string("version");
    record.job = string("job");
    record.resultFile = string("resultFile");
    record.oldBundle.device = static_cast<dev_t>(json::value_to<std::uint64_t>(object.at("device")));
    record.oldBundle.inode = static_cast<ino_t>(json::value_to<std::uint64_t>(object.at("inode")));
    // A record of an earlier release names neither the bundle on trial nor the old version.
    if (object.contains("newDevice") || object.contains("newInode") || object.contains("oldVersion")) {
      record.newBundle.device = static_cast<dev_t>(json::value_to<std::uint64_t>(object.at("newDevice")));
      record.newBundle.inode = static_cast<ino_t>(json::value_to<std::uint64_t>(object.at("newInode")));
      record.oldVersion = string("oldVersion");
    }
    auto identity = [&](std::string_view device, std::string_view inode) {
      return FileIdentity{static_cast<dev_t>(json::value_to<std::uint64_t>(object.at(device))),
                          static_cast<ino_t>(json::value_to<std::uint64_t>(object.at(inode)))};
    };
    // Tested apart from the group above, so a record that names the new bundle but no folders
    // still decodes, with both folder identities left at their defaults. One of the four keys
    // without the others is refused.
    if (object.contains("jobDevice") || object.contains("jobInode") ||
        object.contains("resultDevice") || object.contains("resultInode")) {
      record.jobFolder = identity("jobDevice", "jobInode");
      record.resultFolder = identity("resultDevice", "resultInode");
    }
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string jobResultPath(const Job& job) { return job.job + "/result.json"; }

}  // namespace plovane::updater
