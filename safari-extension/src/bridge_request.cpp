#include "bridge_request.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <new>
#include <vector>

namespace plovane::safari {

namespace json = boost::json;

namespace {

const Route* findRoute(std::string_view path) {
  for (const Route& route : kRouteTable) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

Error refused() { return bridgeFailure(SafariBridgeError::invalidRequest); }

}  // namespace

bool isValidJSONTree(const json::value& root) {
  // Walked with an explicit stack so that no nesting depth can exhaust the thread's stack.
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value* value = pending.back();
    pending.pop_back();
    switch (value->kind()) {
      case json::kind::double_:
        // The reader turns an out-of-range literal such as 1e999 into infinity, which no
        // JSON text can hold.
        if (!std::isfinite(value->get_double())) return false;
        break;
      case json::kind::array:
        for (const json::value& element : value->get_array()) pending.push_back(&element);
        break;
      case json::kind::object:
        for (const auto& member : value->get_object()) pending.push_back(&member.value());
        break;
      default:
        break;
    }
  }
  return true;
}

Result<SafariBridgeRequest> SafariBridgeRequest::fromMessage(const json::object& message) {
  const json::value* route = message.if_contains("route");
  if (!route || !route->is_string()) return refused();
  const json::value* method = message.if_contains("method");
  if (!method || !method->is_string()) return refused();

  const Route* entry = findRoute(route->get_string());
  if (!entry) return refused();
  if (entry->method != method->get_string()) return refused();

  const json::value* body = message.if_contains("body");
  if (entry->method != "POST") {
    if (body) return refused();  // even null or {}
    return SafariBridgeRequest(std::string(entry->path), std::string(entry->method), std::nullopt);
  }

  if (!body || !body->is_object()) return refused();
  if (!isValidJSONTree(*body)) return refused();
  std::string text;
  try {
    text = json::serialize(*body);  // compact: no white space, member order kept
  } catch (const std::bad_alloc&) {
    return Error::system(ENOMEM);
  }
  if (text.size() > kMaxBodyBytes) return refused();
  return SafariBridgeRequest(std::string(entry->path), std::string(entry->method), std::move(text));
}

}  // namespace plovane::safari
