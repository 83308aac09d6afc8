#pragma once
// A value or an error, for operations whose failures are part of their contract.
// std::expected is not in this toolchain's library, so this is a deliberately small stand-in.

#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace plovane {

// What kind of failure an error is: callers decide by this, never by the message's text.
enum class ErrorKind {
  failed,      // a fixed message with no finer kind
  endOfInput,  // the input ended cleanly where a new item could have begun
  refused,     // the peer or the system said no (a refused connection, a lock held by another)
  invalid,     // input that breaks its format's rules
  notFound,    // what was asked for does not exist
  timedOut,    // a deadline passed before the peer answered
  tooLarge,    // input over its named limit
  platform,    // the platform's own error: `code` holds it
};

// An error with a fixed English message, or the platform's own error (its code and text).
struct Error {
  std::string message;
  std::error_code code;  // set when the error came from the platform
  ErrorKind kind = ErrorKind::failed;

  static Error fixed(std::string text, ErrorKind kind = ErrorKind::failed) {
    return Error{std::move(text), {}, kind};
  }
  static Error system(int errnoValue) {
    std::error_code ec(errnoValue, std::generic_category());
    return Error{ec.message(), ec, ErrorKind::platform};
  }
  static Error system(std::error_code ec) { return Error{ec.message(), ec, ErrorKind::platform}; }
  // The platform's error with a text of its own (the platform's description of it).
  static Error platformError(std::error_code ec, std::string text) {
    return Error{std::move(text), ec, ErrorKind::platform};
  }
  bool is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success with nothing to carry, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design
  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace plovane
