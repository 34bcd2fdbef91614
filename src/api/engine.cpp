#include "api/engine.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "common/logging.h"

namespace tarvo {

bool IPWhitelistMiddleware(const std::vector<std::string>& whitelist, std::string_view clientIp) {
  return std::ranges::find(whitelist, clientIp) != whitelist.end();
}

Engine::Decision Engine::decide(std::string_view method, std::string_view path,
                                std::string_view query, std::string_view clientIp) const {
  RouteTable::Resolution resolution = router_.resolve(method, path, query);

  // Redirects come before any layer, so they reach every client.
  if (auto* redirect = std::get_if<RouteTable::Redirect>(&resolution)) {
    Response response = Response::empty(redirect->status);
    response.headers.emplace_back("Location", redirect->location);
    return {std::move(response), nullptr, {}};
  }
  if (std::holds_alternative<RouteTable::BadPath>(resolution)) {
    return {Response::text(400, "400 Bad Request"), nullptr, {}};
  }

  auto* matched = std::get_if<RouteTable::Matched>(&resolution);
  if (matched && matched->route->isPublic) {
    return {std::nullopt, matched->route, std::move(matched->params)};
  }

  if (!IPWhitelistMiddleware(config_.load()->Server.WhitelistIPs, clientIp)) {
    return {Response::empty(403), matched ? matched->route : nullptr, {}};
  }
  if (!matched) return {Response::text(404, "404 page not found"), nullptr, {}};
  return {std::nullopt, matched->route, std::move(matched->params)};
}

Response Engine::run(const ApiRoute& route, const Request& request) const {
  try {
    return route.handler(request);
  } catch (const std::exception& fault) {
    logf("[Recovery] panic recovered: {} {}: {}: {}", request.method, request.path,
         typeid(fault).name(), fault.what());
  } catch (...) {
    logf("[Recovery] panic recovered: {} {}: unknown fault", request.method, request.path);
  }
  return Response::empty(500);
}

}  // namespace tarvo
