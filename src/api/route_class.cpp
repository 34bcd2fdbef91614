/*
 * Maps a route pattern to its latency class by going through a short table of path areas from the
 * top; a pattern under none of them gets Other.
 */
#include "api/route_class.h"

#include <array>
#include <utility>

namespace tarvo {
namespace {

// A pattern is this text, or starts with it followed by '/'.
bool under(std::string_view pattern, std::string_view area) {
  // The character after the area must be a slash: "/api/stats/server" falls under "/api/stats",
  // "/api/statsx" does not.
  return pattern == area ||
         (pattern.starts_with(area) && pattern.size() > area.size() && pattern[area.size()] == '/');
}

}  // namespace

RouteClass routeClassOf(std::string_view pattern) {
  static constexpr std::array<std::pair<std::string_view, RouteClass>, 13> kAreas{{
      {"/check", RouteClass::Check},
      {"/api/health", RouteClass::Status},
      {"/api/info", RouteClass::Status},
      {"/api/users", RouteClass::Keys},
      {"/api/routers", RouteClass::Keys},
      {"/api/config", RouteClass::Config},
      {"/api/stats", RouteClass::Stats},
      {"/api/online-status", RouteClass::Live},
      {"/api/keys/connections", RouteClass::Live},
      {"/api/debug/connections", RouteClass::Live},
      {"/api/metrics", RouteClass::Metrics},
      {"/api/sync", RouteClass::Sync},
      {"/metrics", RouteClass::Scrape},
  }};
  // No area lies under another, so the order of the table does not change the answer.
  for (const auto& [area, routeClass] : kAreas) {
    if (under(pattern, area)) return routeClass;
  }
  return RouteClass::Other;
}

}  // namespace tarvo
