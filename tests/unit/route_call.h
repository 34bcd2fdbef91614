#pragma once
// A request resolved through the route table and handed to its handler, as the server does it,
// for tests that call the API's handlers without a socket.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/route_table.h"

namespace tarvo::testing_support {

// The handler's answer, or nullopt when no route takes `target` (a path with an optional query).
inline std::optional<Response> callRoute(const RouteTable& routes, const std::string& method,
                                         const std::string& target, std::string body = "") {
  Request request;
  request.method = method;
  const auto query = target.find('?');
  request.path = target.substr(0, query);
  if (query != std::string::npos) request.query = target.substr(query + 1);
  request.body = std::move(body);
  auto resolved = routes.resolve(request.method, request.path, request.query);
  auto* matched = std::get_if<RouteTable::Matched>(&resolved);
  if (matched == nullptr) return std::nullopt;
  request.params = matched->params;
  return matched->route->handler(request);
}

}  // namespace tarvo::testing_support
