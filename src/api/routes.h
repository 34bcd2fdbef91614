#pragma once
// The management route table, registered behind the allow-list in its fixed order.
#include "api/route_table.h"
#include "core/agent.h"
#include "logstream/reader.h"

namespace tarvo {

// GET /check, before the allow-list.
void setupPublicRoutes(RouteTable& router, Agent& agent);
void setupAPIRoutes(RouteTable& router, Agent& agent, const LogStreamReader& logStream);

}  // namespace tarvo
