#include "api/engine.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include <openssl/crypto.h>

#include "common/digest.h"
#include "common/logging.h"

namespace tarvo {

bool IPWhitelistMiddleware(const std::vector<std::string>& whitelist, std::string_view clientIp) {
  return std::ranges::find(whitelist, clientIp) != whitelist.end();
}

bool bearerTokenMatches(std::string_view token, std::string_view authorization) {
  if (token.empty()) return true;
  constexpr std::string_view kScheme = "bearer";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (authorization.size() <= kScheme.size() || authorization[kScheme.size()] != ' ' ||
      !std::ranges::equal(authorization.substr(0, kScheme.size()), kScheme, {}, lower)) {
    return false;
  }
  std::string_view offered = authorization.substr(kScheme.size());
  offered.remove_prefix(std::min(offered.find_first_not_of(' '), offered.size()));
  // Digests of equal length, compared in constant time: neither the place of the first
  // difference nor the token's length shows in the time taken.
  const Sha256Digest want = sha256(token);
  const Sha256Digest got = sha256(offered);
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

Engine::Decision Engine::decide(std::string_view method, std::string_view path,
                                std::string_view query, std::string_view clientIp,
                                std::string_view authorization) const {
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

  const auto config = config_.load();
  if (!IPWhitelistMiddleware(config->Server.WhitelistIPs, clientIp)) {
    return {Response::empty(403), matched ? matched->route : nullptr, {}};
  }
  // After the allow-list, so an unlisted client learns nothing about the token; before the
  // route lookup, so a client without it learns nothing about the routes either.
  if (!bearerTokenMatches(config->Server.APIToken, authorization)) {
    Response refused = Response::empty(401);
    refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    return {std::move(refused), matched ? matched->route : nullptr, {}};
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
