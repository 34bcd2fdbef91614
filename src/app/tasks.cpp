/*
 * Starts the agent's long-running tasks and stores their threads in services.tasks, since dropping
 * a std::jthread would stop and join it at once.
 */
#include "app/tasks.h"

#include "metrics/collector.h"
#include "sync/full_sync.h"
#include "sync/worker.h"

namespace tarvo {

void startEarlyTasks(Agent& agent, Services& services) {
  for (auto& task : startLogStreamReader(agent, services.logStream, *agent.clock)) {
    services.tasks.push_back(std::move(task));
  }
}

void startBackgroundTasks(Agent& agent, Services& services) {
  services.tasks.push_back(startFullSyncRunner(agent));
  services.tasks.push_back(startSyncWorker(agent, *agent.clock));
  // Both collectors work with the one services.poller, which has to outlive them.
  services.tasks.push_back(startStatsCollector(services.poller, *agent.clock));
  services.tasks.push_back(startMetricsCollector(agent, services.poller, *agent.clock));
}

}  // namespace tarvo
