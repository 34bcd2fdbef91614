#pragma once
// GET /metrics: the agent's counters, the event queue and the latest system sample in
// Prometheus's text format.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "api/route_table.h"
#include "core/agent.h"

namespace tarvo {

// Asks systemd for sing-box's state one scrape at a time, so a systemctl that hangs holds one
// worker, not one per scrape.
class SingBoxStateProbe {
 public:
  // True when `systemctl is-active sing-box` printed "active" (false when it printed anything
  // else or could not run). While another scrape's question runs, its last answer (none
  // before the first).
  std::optional<bool> active(const Paths& paths, AgentCounters* counters = nullptr);

 private:
  std::mutex asking_;
  std::atomic<int> last_{-1};  // -1 none yet, else 0 or 1
};

// One scrape. Request counts are labelled with the patterns of `routes` (read at scrape time,
// when the table is complete); the queue and the sample are read from the store, and a failed
// read leaves its families without samples. Then the histograms, time-limit closes and last
// successes of `agent.operatorMetrics`, sing-box's state, the database's files and file system,
// and the process's own figures, in the text of prometheus-cpp.
std::string writePrometheusMetrics(Agent& agent, const RouteTable& routes,
                                   SingBoxStateProbe& singBox);
// The same with a probe of its own.
std::string writePrometheusMetrics(Agent& agent, const RouteTable& routes);

Response prometheusMetricsHandler(Agent& agent, const RouteTable& routes,
                                  SingBoxStateProbe& singBox, const Request& request);

}  // namespace tarvo
