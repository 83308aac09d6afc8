#pragma once
// Decoding a JSON object into one of the host's records, by the rules every record shares:
// exactly one JSON value; a key fills the field of the same name, failing that the field whose
// name equals it under simple case folding; keys that fill no field are ignored; a later
// duplicate overrides an earlier one; `null` makes a field empty; a value of the wrong type
// rejects the whole record; a top-level `null` is an empty record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>

#include "plovane/common/result.h"
#include "plovane/host/case_fold.h"
#include "plovane/host/json_scanner.h"

#include "plovane/host/json_loops.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

inline constexpr std::string_view kInvalidJsonMessage = "invalid json";
inline constexpr std::string_view kWrongTypeMessage = "json value of the wrong type";

// Walks the members of the object that makes up the whole of `text`, in order.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(std::string_view text);

  // The next member's decoded key and raw value; false at the end or on an error.
  bool next(std::string& key, JsonToken& value);
  // After next() has returned false: success, or why the text is no record.
  Status status() const;

 private:
  enum class State { members, done, invalid, wrongType };
  void finish();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool first_ = true;
  State state_ = State::members;
};

// Field assignment by kind; false when the value has the wrong JSON type. `null` empties.
bool assignJsonString(const JsonToken& value, std::string& field);
bool assignJsonInteger(const JsonToken& value, std::int64_t& field);
bool assignJsonInteger(const JsonToken& value, std::optional<std::int64_t>& field);
bool assignJsonBoolean(const JsonToken& value, bool& field);
// Any value, kept as raw text (`null` as the four letters null).
void assignJsonRaw(const JsonToken& value, std::optional<std::string>& field);
void assignJsonRaw(const JsonToken& value, std::string& field);

// One field of a record: the key that fills it, and how a value is stored (false: wrong type).
template <typename Record>
struct JsonField {
  std::string_view name;
  std::function<bool(const JsonToken& value, Record& record)> assign;
};

// A field typed by its member: text, integer, optional integer or boolean.
template <typename Record, typename Member>
JsonField<Record> jsonField(std::string_view name, Member Record::*member) {
  return {name, [member](const JsonToken& value, Record& record) {
            if constexpr (std::is_same_v<Member, std::string>) {
              return assignJsonString(value, record.*member);
            } else if constexpr (std::is_same_v<Member, bool>) {
              return assignJsonBoolean(value, record.*member);
            } else {
              return assignJsonInteger(value, record.*member);
            }
          }};
}

// A field that keeps any value as its raw text.
template <typename Record, typename Member>
JsonField<Record> jsonRawField(std::string_view name, Member Record::*member) {
  return {name, [member](const JsonToken& value, Record& record) {
            assignJsonRaw(value, record.*member);
            return true;
          }};
}

// The field that `key` fills: the one of that name, failing that the one whose name equals it
// under simple case folding; none when it fills no field.
template <typename Record>
const JsonField<Record>* findJsonField(std::string_view key, std::span<const JsonField<Record>> fields) {
  for (const JsonField<Record>& field : fields)
    if (field.name == key) return &field;
  for (const JsonField<Record>& field : fields)
    if (equalFold(key, field.name)) return &field;
  return nullptr;
}

// Runs `onMember(key, value) -> bool` (false: wrong type) for every member of `text` and
// returns the record's verdict. Decoding goes on after a wrong type, so syntax is always
// checked to the end.
template <typename OnMember>
Status decodeJsonRecord(std::string_view text, OnMember&& onMember) {
  JsonObjectReader reader(text);
  std::string key;
  JsonToken value{};
  bool typesOk = true;
  while (reader.next(key, value)) typesOk = onMember(std::string_view(key), value) && typesOk;
  Status status = reader.status();
  if (status.ok() && !typesOk) return Error::fixed(std::string(kWrongTypeMessage), ErrorKind::invalid);
  return status;
}

// Decodes `text` into `record` through its table of fields.
template <typename Record>
Status decodeJsonFields(std::string_view text, Record& record, std::span<const JsonField<Record>> fields) {
  return decodeJsonRecord(text, [&](std::string_view key, const JsonToken& value) {
    const JsonField<Record>* field = findJsonField(key, fields);
    return field ? field->assign(value, record) : true;
  });
}

}  // namespace plovane::host
