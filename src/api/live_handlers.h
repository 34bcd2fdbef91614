#pragma once
// What the log stream knows about live connections: online keys, their source addresses, and
// the raw per-connection records.
#include "api/http_types.h"
#include "main/agent.h"

namespace tarvo {

Response getOnlineStatusHandler(Agent& agent, const Request& request);
Response getKeysConnectionsHandler(Agent& agent, const Request& request);
Response getDebugConnectionsHandler(Agent& agent, const Request& request);

}  // namespace tarvo
