#pragma once
// Decoding a JSON object into one of the host's records, by the rules every record shares:
// exactly one JSON value; a key fills the field of the same name, failing that the field whose
// name equals it under simple case folding; keys that fill no field are ignored; a later
// duplicate overrides an earlier one; `null` makes a field empty; a value of the wrong type
// rejects the whole record; a top-level `null` is an empty record.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "plovane/common/result.h"
#include "plovane/host/json_scanner.h"

namespace plovane::host {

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

// Index in `names` of the field that `key` fills, or -1 when it fills none.
int matchJsonField(std::string_view key, std::initializer_list<std::string_view> names);

// Field assignment by kind; false when the value has the wrong JSON type. `null` empties.
bool assignJsonString(const JsonToken& value, std::string& field);
bool assignJsonInteger(const JsonToken& value, std::int64_t& field);
bool assignJsonInteger(const JsonToken& value, std::optional<std::int64_t>& field);
bool assignJsonBoolean(const JsonToken& value, bool& field);
// Any value, kept as raw text (`null` as the four letters null).
void assignJsonRaw(const JsonToken& value, std::optional<std::string>& field);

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

}  // namespace plovane::host
