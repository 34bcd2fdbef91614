#pragma once
// GET /api/metrics/current and GET /api/metrics/history.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response getCurrentMetricsHandler(Agent& agent, const Request& request);
Response getMetricsHistoryHandler(Agent& agent, const Request& request);

}  // namespace tarvo
