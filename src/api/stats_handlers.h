#pragma once
// Traffic statistics: per key, per domain, for the server, the ranking of keys, and the push.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response getUserTrafficHandler(Agent& agent, const Request& request);
Response getTopDomainsHandler(Agent& agent, const Request& request);
Response pushStatsHandler(Agent& agent, const Request& request);
Response getKeyStatsHandler(Agent& agent, const Request& request);
Response getKeyDomainsHandler(Agent& agent, const Request& request);
Response getServerStatsHandler(Agent& agent, const Request& request);
Response getKeyMonthlyStatsHandler(Agent& agent, const Request& request);
Response getAllKeysMonthlyStatsHandler(Agent& agent, const Request& request);
Response getTopUsersHandler(Agent& agent, const Request& request);

}  // namespace tarvo
