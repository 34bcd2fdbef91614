#pragma once
// GET /check (open to all), GET /api/health and GET /api/info.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response publicCheckHandler(Agent& agent, const Request& request);
Response healthCheckHandler(Agent& agent, const Request& request);
Response getServerInfoHandler(Agent& agent, const Request& request);

}  // namespace tarvo
