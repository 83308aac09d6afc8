#pragma once
// What the Safari web extension may ask of the desktop application: five routes, one method
// each, and a JSON object body for the POST routes only.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_error.h"
#include "plovane/common/result.h"
#include "plovane/safari/desktop_exchange.h"

namespace plovane::safari {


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
  // Checks `message` against the route policy (invalidRequest when it breaks it). Reads
  // "route", "method" and "body" only.
  static Result<SafariBridgeRequest> fromMessage(const boost::json::object& message);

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
