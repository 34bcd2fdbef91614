#pragma once
// The latency histogram's class of a route pattern.
#include <string_view>

#include "core/operator_metrics.h"

namespace tarvo {

// By the pattern's area: "/api/users/:uuid" is Keys, "/api/stats/server" Stats, ...; a pattern
// outside the agent's table is Other.
RouteClass routeClassOf(std::string_view pattern);

}  // namespace tarvo
