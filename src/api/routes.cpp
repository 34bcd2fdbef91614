/*
 * Fills a RouteTable with the agent's endpoints, tying each method and pattern to a handler. bind
 * and bindLive turn free functions into the one-argument handlers the table stores, supplying the
 * agent and, for live data, the log stream reader. Both are captured by reference and must outlive
 * the table's use. The order of registration sets each route's number and its place in routes(),
 * not which route matches.
 */
#include "api/routes.h"

#include <memory>

#include "api/config_handlers.h"
#include "api/live_handlers.h"
#include "api/metrics_handlers.h"
#include "api/prometheus_handler.h"
#include "api/stats_handlers.h"
#include "api/status_handlers.h"
#include "api/sync_handlers.h"
#include "api/user_handlers.h"

namespace tarvo {
namespace {

using AgentHandler = Response (*)(Agent&, const Request&);

Handler bind(Agent& agent, AgentHandler handler) {
  return [&agent, handler](const Request& request) { return handler(agent, request); };
}

using LiveHandler = Response (*)(Agent&, const LogStreamReader&, const Request&);

Handler bindLive(Agent& agent, const LogStreamReader& logStream, LiveHandler handler) {
  return [&agent, &logStream, handler](const Request& request) {
    return handler(agent, logStream, request);
  };
}

}  // namespace

void setupPublicRoutes(RouteTable& router, Agent& agent) {
  // The two flags are isPublic and inlineSafe: this check is answered before the allow-list and on
  // the I/O thread.
  router.add({"GET", "/check", bind(agent, publicCheckHandler), true, true});
}

void setupAPIRoutes(RouteTable& router, Agent& agent, const LogStreamReader& logStream) {
  // The order is the panel's documented table; later areas slot in where the table puts them.
  router.add({"POST", "/api/users", bind(agent, createUserHandler)});
  router.add({"DELETE", "/api/users/:uuid", bind(agent, deleteUserHandler)});
  // The factory runs once, here, and the handler it returns serves every request to this route.
  router.add({"GET", "/api/users", makeGetUsersHandler(agent)});
  router.add({"PUT", "/api/users/batch", bind(agent, batchUpdateUsersHandler)});
  router.add({"GET", "/api/routers", bind(agent, getRoutersHandler)});
  router.add({"PUT", "/api/routers/:id", bind(agent, updateRouterHandler)});
  router.add({"GET", "/api/config/sing-box", bind(agent, getSingBoxConfigHandler)});
  router.add({"POST", "/api/config/reload", bind(agent, reloadConfigHandler)});
  router.add({"GET", "/api/config/router/:id", bind(agent, getRouterConfigHandler)});
  router.add({"GET", "/api/stats/traffic/:uuid", bind(agent, getUserTrafficHandler)});
  router.add({"GET", "/api/stats/domains/top", bind(agent, getTopDomainsHandler)});
  router.add({"POST", "/api/stats/push", bind(agent, pushStatsHandler)});
  // Registered before "/api/stats/server", "/api/stats/top-users" and "/api/stats/monthly", yet it
  // takes nothing from them, as literal segments are tried first.
  router.add({"GET", "/api/stats/:uuid", bind(agent, getKeyStatsHandler)});
  router.add({"GET", "/api/online-status", bindLive(agent, logStream, getOnlineStatusHandler)});
  router.add({"GET", "/api/keys/connections", bindLive(agent, logStream, getKeysConnectionsHandler)});
  router.add({"GET", "/api/debug/connections", bindLive(agent, logStream, getDebugConnectionsHandler)});
  router.add({"GET", "/api/stats/domains/:uuid", bind(agent, getKeyDomainsHandler)});
  router.add({"GET", "/api/stats/server", bind(agent, getServerStatsHandler)});
  router.add({"GET", "/api/stats/top-users", bind(agent, getTopUsersHandler)});
  router.add({"GET", "/api/stats/monthly", bind(agent, getAllKeysMonthlyStatsHandler)});
  router.add({"GET", "/api/stats/monthly/:uuid", bind(agent, getKeyMonthlyStatsHandler)});
  router.add({"GET", "/api/metrics/current", bind(agent, getCurrentMetricsHandler)});
  router.add({"GET", "/api/metrics/history", bind(agent, getMetricsHistoryHandler)});
  router.add({"POST", "/api/sync", bind(agent, forceSyncHandler)});
  router.add({"POST", "/api/sync/trigger", bind(agent, syncTriggerHandler)});
  // Both flags are written out at their default, false: the route stays behind the allow-list and
  // runs on the worker pool.
  router.add({"GET", "/api/health", bind(agent, healthCheckHandler), false, false});
  router.add({"GET", "/api/info", bind(agent, getServerInfoHandler), false, false});
  // The operators' scrape, after the panel's table.
  auto singBox = std::make_shared<SingBoxStateProbe>();
  // The handler refers to the very table it is stored in, so that table must stay alive and in
  // place while requests run. The shared pointer lets copies of the handler use one probe, which
  // holds a mutex and cannot itself be copied.
  router.add({"GET", "/metrics", [&agent, &router, singBox](const Request& request) {
                return prometheusMetricsHandler(agent, router, *singBox, request);
              }});
}

}  // namespace tarvo
