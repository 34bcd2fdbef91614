#pragma once
// What the log stream knows about live connections: online keys, their source addresses, and
// the raw per-connection records.
#include "api/http_types.h"
#include "core/agent.h"
#include "logstream/reader.h"

namespace tarvo {

Response getOnlineStatusHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request& request);
Response getKeysConnectionsHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request& request);
Response getDebugConnectionsHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request& request);

}  // namespace tarvo
