#pragma once
// GET /metrics: the agent's counters, the event queue and the latest system sample in
// Prometheus's text format.
#include <string>

#include "api/http_types.h"
#include "api/route_table.h"
#include "core/agent.h"

namespace tarvo {

// One scrape. Request counts are labelled with the patterns of `routes` (read at scrape time,
// when the table is complete); the queue and the sample are read from the store, and a failed
// read leaves its families without samples.
std::string writePrometheusMetrics(Agent& agent, const RouteTable& routes);

Response prometheusMetricsHandler(Agent& agent, const RouteTable& routes, const Request& request);

}  // namespace tarvo
