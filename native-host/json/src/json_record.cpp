/*
 * Walks the members of a JSON object one at a time and stores their values in typed fields. The
 * reader's constructor settles input that is not an object, next() moves a shared position through
 * the text, and status() gives the verdict once next() has returned false. Values are handed out
 * as views into the input, so the text must outlive the reader and its tokens; the assign
 * functions copy what they keep.
 */
#include "plovane/host/json_record.h"

#include "plovane/host/case_fold.h"

namespace plovane::host::inline PLOVANE_HOST_JSON_LOOPS {

JsonObjectReader::JsonObjectReader(std::string_view text) : text_(text) {
  skipJsonWhitespace(text_, pos_);
  if (pos_ < text_.size() && text_[pos_] == '{') {
    ++pos_;
    return;
  }
  // Not an object: a null is an empty record, any other valid value has the wrong type.
  auto token = scanJsonValue(text_, pos_);
  if (!token) {
    state_ = State::invalid;
    return;
  }
  state_ = token->kind == JsonKind::null ? State::done : State::wrongType;
  finish();
}

// Only ever changes the state to invalid, so trailing text outranks the verdict already set:
// "null" is done, but "null x" is invalid.
void JsonObjectReader::finish() {
  skipJsonWhitespace(text_, pos_);
  if (pos_ != text_.size()) state_ = State::invalid;
}

bool JsonObjectReader::next(std::string& key, JsonToken& value) {
  if (state_ != State::members) return false;
  skipJsonWhitespace(text_, pos_);
  if (pos_ >= text_.size()) {
    state_ = State::invalid;
    return false;
  }
  // An empty object may close only before the first member. After a comma a key is required, so
  // {"a":1,} is rejected below.
  if (text_[pos_] == '}' && first_) {
    ++pos_;
    state_ = State::done;
    finish();
    return false;
  }
  if (!first_) {
    if (text_[pos_] == '}') {
      ++pos_;
      state_ = State::done;
      finish();
      return false;
    }
    if (text_[pos_] != ',') {
      state_ = State::invalid;
      return false;
    }
    ++pos_;
    skipJsonWhitespace(text_, pos_);
  }
  first_ = false;
  // The key, a colon, the value.
  auto keyToken = pos_ < text_.size() && text_[pos_] == '"' ? scanJsonValue(text_, pos_) : std::nullopt;
  if (!keyToken) {
    state_ = State::invalid;
    return false;
  }
  skipJsonWhitespace(text_, pos_);
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    state_ = State::invalid;
    return false;
  }
  ++pos_;
  auto valueToken = scanJsonValue(text_, pos_);
  if (!valueToken) {
    state_ = State::invalid;
    return false;
  }
  key = decodeJsonString(keyToken->raw);
  value = *valueToken;
  return true;
}

Status JsonObjectReader::status() const {
  switch (state_) {
    case State::done: return Status::success();
    case State::wrongType: return Error::fixed(std::string(kWrongTypeMessage), ErrorKind::invalid);
    case State::members:  // next() was not run to the end
    case State::invalid: break;
  }
  return Error::fixed(std::string(kInvalidJsonMessage), ErrorKind::invalid);
}

bool assignJsonString(const JsonToken& value, std::string& field) {
  if (value.kind == JsonKind::null) {
    field.clear();
    return true;
  }
  if (value.kind != JsonKind::string) return false;
  field = decodeJsonString(value.raw);
  return true;
}

bool assignJsonInteger(const JsonToken& value, std::int64_t& field) {
  if (value.kind == JsonKind::null) {
    field = 0;
    return true;
  }
  // The field keeps its old value when the number is refused, as 1.5 is.
  if (value.kind != JsonKind::number) return false;
  auto parsed = parseJsonInteger(value.raw);
  if (!parsed) return false;
  field = *parsed;
  return true;
}

bool assignJsonInteger(const JsonToken& value, std::optional<std::int64_t>& field) {
  // Null is caught here first; the plain overload would turn it into 0, and the field would then
  // hold a value.
  if (value.kind == JsonKind::null) {
    field.reset();
    return true;
  }
  std::int64_t parsed = 0;
  if (!assignJsonInteger(value, parsed)) return false;
  field = parsed;
  return true;
}

bool assignJsonBoolean(const JsonToken& value, bool& field) {
  if (value.kind == JsonKind::null) {
    field = false;
    return true;
  }
  if (value.kind != JsonKind::boolean) return false;
  // The scanner has already checked the token, so anything but true is false.
  field = value.raw == "true";
  return true;
}

void assignJsonRaw(const JsonToken& value, std::optional<std::string>& field) {
  field = std::string(value.raw);
}

void assignJsonRaw(const JsonToken& value, std::string& field) { field = std::string(value.raw); }

}  // namespace plovane::host
