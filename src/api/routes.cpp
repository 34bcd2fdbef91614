#include "api/routes.h"

#include "api/status_handlers.h"

namespace tarvo {
namespace {

using AgentHandler = Response (*)(Agent&, const Request&);

Handler bind(Agent& agent, AgentHandler handler) {
  return [&agent, handler](const Request& request) { return handler(agent, request); };
}

}  // namespace

void setupPublicRoutes(Router& router, Agent& agent) {
  router.add({"GET", "/check", bind(agent, publicCheckHandler), true, true});
}

void setupAPIRoutes(Router& router, Agent& agent) {
  // The order is the panel's documented table; later areas slot in before health and info.
  router.add({"GET", "/api/health", bind(agent, healthCheckHandler), false, false});
  router.add({"GET", "/api/info", bind(agent, getServerInfoHandler), false, false});
}

}  // namespace tarvo
