/*
 * Launches the background work in two steps: the log stream reader early, then the sync threads,
 * which agent.tasks keeps, and the stats and metrics collectors.
 */
#include "main/tasks.h"

#include "logstream/reader.h"
#include "metrics/collector.h"
#include "stats/poller.h"
#include "sync/full_sync.h"
#include "sync/worker.h"

namespace tarvo {

void startEarlyTasks(Agent& agent) { startLogStreamReader(agent, *agent.clock); }

void startBackgroundTasks(Agent& agent) {
  agent.tasks.push_back(startFullSyncRunner(agent));
  agent.tasks.push_back(startSyncWorker(agent, *agent.clock));
  startStatsCollector(agent, *agent.clock);
  startMetricsCollector(agent, *agent.clock);
}

}  // namespace tarvo
