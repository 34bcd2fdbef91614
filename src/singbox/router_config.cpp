#include "singbox/router_config.h"

#include <boost/json/array.hpp>

#include "database/key_lookup.h"
#include "singbox/document.h"

namespace tarvo {
namespace {

namespace json = boost::json;

// One string serves as both tag and type, so this fits only outbounds that need no other member.
json::object plainOutbound(const char* tag) { return json::object{{"tag", tag}, {"type", tag}}; }

FreeFormObject buildRouterDocument(const SingBoxSection& settings, const std::string& key) {
  json::object proxy;
  proxy["server"] = settings.Domain;
  proxy["server_port"] = settings.ServerPort;
  proxy["tag"] = "proxy";
  proxy["tls"] = json::object{{"enabled", true}, {"server_name", settings.Domain}};
  // The "/ws" fallback equals the one the server document uses for its inbound; if they differed,
  // routers on an empty WSPath could not connect.
  proxy["transport"] =
      json::object{{"path", settings.WSPath.empty() ? "/ws" : settings.WSPath}, {"type", "ws"}};
  proxy["type"] = "vless";
  proxy["uuid"] = key;

  json::object document;
  document["dns"] =
      json::object{{"servers", json::array{"8.8.8.8", "1.1.1.1"}}, {"strategy", "ipv4_only"}};
  document["log"] = json::object{{"level", "warning"}};
  document["outbounds"] =
      json::array{std::move(proxy), plainOutbound("direct"), plainOutbound("block")};
  // Rules are tried in order before "final": a host ending in ".ru" goes direct, and a connection
  // that matches neither rule leaves through "proxy".
  document["route"] = json::object{
      {"final", "proxy"},
      {"rules", json::array{json::object{{"domain_suffix", json::array{".ru", ".\u0440\u0444"}},
                                         {"outbound", "direct"}},
                            json::object{{"geoip", json::array{"ru"}}, {"outbound", "direct"}}}}};
  return document;
}

}  // namespace

Result<std::string> generateRouterConfig(Store& store, const SingBoxSection& settings,
                                         std::string_view routerId) {
  // The first active key of the router; expiry is not looked at (the expiry check deactivates
  // such keys later). A store that cannot answer is its own error, never "no key".
  auto key = activeKeyOfRouter(store, routerId);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("no active user for router " + std::string(routerId), ErrorKind::NotFound);
  return encodeFreeForm(buildRouterDocument(settings, **key));
}

}  // namespace tarvo
