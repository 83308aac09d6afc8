#pragma once
// What the Safari web extension may ask of the desktop application: five routes, one method
// each, and a JSON object body for the POST routes only.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plovane/common/result.h"

namespace plovane::safari {

// The bridge's own failures. They carry no text: the extension only ever sees the two fixed
// replies that the handler makes of them.
enum class SafariBridgeError { invalidRequest, unavailable };

// A bridge failure: one of its own cases, or a platform error (transport, JSON writer,
// workspace) passed on unchanged.
using BridgeFailure = std::variant<SafariBridgeError, Error>;

// A value or a bridge failure.
template <typename T>
class [[nodiscard]] BridgeResult {
 public:
  BridgeResult() requires std::default_initializable<T> : state_(std::in_place_index<0>) {}
  BridgeResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  BridgeResult(SafariBridgeError error) : state_(std::in_place_index<1>, error) {}  // NOLINT
  BridgeResult(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  BridgeResult(BridgeFailure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const BridgeFailure& failure() const { return std::get<1>(state_); }
  // The bridge's own case, when the failure is one.
  std::optional<SafariBridgeError> bridgeError() const {
    if (ok()) return std::nullopt;
    if (auto* e = std::get_if<SafariBridgeError>(&failure())) return *e;
    return std::nullopt;
  }

 private:
  std::variant<T, BridgeFailure> state_;
};

// Success with nothing to carry (also what a default-made BridgeStatus holds), or a failure.
struct Done {};
using BridgeStatus = BridgeResult<Done>;

// The largest POST body the bridge forwards, and the largest answer body it accepts.
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

struct Route {
  std::string_view path;
  std::string_view method;
};
// Exact-text lookups; the order of the entries has no effect.
inline constexpr std::array<Route, 5> kRouteTable{{
    {"/version", "GET"},
    {"/extension/status", "GET"},
    {"/capture", "POST"},
    {"/video/lookup", "POST"},
    {"/open", "POST"},
}};

// An admitted request: `route` is a key of the route table, `method` its method, and `body`
// (compact UTF-8 JSON of an object, at most kMaxBodyBytes) is present exactly for POST.
class SafariBridgeRequest {
 public:
  // Checks `message` against the route policy. Reads "route", "method" and "body" only.
  static BridgeResult<SafariBridgeRequest> fromMessage(const boost::json::object& message);

  const std::string& route() const { return route_; }
  const std::string& method() const { return method_; }
  const std::optional<std::string>& body() const { return body_; }

 private:
  SafariBridgeRequest(std::string route, std::string method, std::optional<std::string> body)
      : route_(std::move(route)), method_(std::move(method)), body_(std::move(body)) {}
  std::string route_;
  std::string method_;
  std::optional<std::string> body_;
};

// True when every value inside `value`, at any depth, is a text, a finite number, a boolean,
// null, an array or an object: what a JSON writer can put out as valid JSON text.
bool isValidJSONTree(const boost::json::value& value);

}  // namespace plovane::safari
