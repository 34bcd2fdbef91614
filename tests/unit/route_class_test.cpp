/*
 * Checks how a route pattern is mapped to the class its latency is counted under. One test feeds
 * fixed patterns to routeClassOf; the other registers the agent's real routes and compares the
 * class stored in each with what routeClassOf gives for its pattern. An area's bare prefix need
 * not belong to it: "/api/keys/connections" is Live, while "/api/keys" is Other.
 */
#include "api/route_class.h"

#include <gtest/gtest.h>

#include <string>

#include "api/routes.h"
#include "stats_fixture.h"

namespace tarvo {
namespace {

TEST(RouteClassTest, PatternsGoToTheirAreasClass) {
  struct Case {
    const char* pattern;
    RouteClass expected;
  };
  const Case cases[] = {
      {"/check", RouteClass::Check},
      {"/api/health", RouteClass::Status},
      {"/api/info", RouteClass::Status},
      {"/api/users", RouteClass::Keys},
      {"/api/users/:uuid", RouteClass::Keys},
      {"/api/users/batch", RouteClass::Keys},
      {"/api/routers/:id", RouteClass::Keys},
      {"/api/config/router/:id", RouteClass::Config},
      {"/api/stats/top-users", RouteClass::Stats},
      {"/api/keys/connections", RouteClass::Live},
      {"/api/metrics/history", RouteClass::Metrics},
      {"/api/sync/trigger", RouteClass::Sync},
      {"/metrics", RouteClass::Scrape},
      // Only whole segments count: these are no area's.
      {"/checkout", RouteClass::Other},
      {"/api/usersx", RouteClass::Other},
      {"/metrics2", RouteClass::Other},
      {"/api/keys", RouteClass::Other},
      {"/", RouteClass::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeClassOf(c.pattern), c.expected) << c.pattern;
  }
}

// A route added later must be given its class, not fall into "other" unnoticed.
class RouteTableClassesTest : public test_support::StatsFixture {};

TEST_F(RouteTableClassesTest, EveryRouteOfTheAgentHasAClassOfItsOwnArea) {
  RouteTable routes;
  setupPublicRoutes(routes, agent());
  setupAPIRoutes(routes, agent(), stream());
  // Pins the combined total of both setup calls, so adding or removing a route fails here until
  // the number is updated. ASSERT stops the test before the loop can pass over an empty or partial
  // table.
  ASSERT_EQ(routes.routes().size(), 29u);
  for (const auto& route : routes.routes()) {
    EXPECT_NE(route->latencyClass, RouteClass::Other) << route->method << " " << route->pattern;
    EXPECT_EQ(route->latencyClass, routeClassOf(route->pattern));
  }
}

}  // namespace
}  // namespace tarvo
