#pragma once
// What start-up builds above the shared context: the state that the log stream reader and the
// poller own, and the background tasks that use it.
#include <thread>
#include <vector>

#include "core/agent.h"
#include "logstream/reader.h"
#include "stats/poller.h"

namespace tarvo {

struct Services {
  explicit Services(Agent& agent) : poller(agent, logStream) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  LogStreamReader logStream;
  Poller poller;
  // Last, so they stop (and are joined) before anything they use goes away.
  std::vector<std::jthread> tasks;
};

// Tasks that start before the management routes are registered (the log stream reader).
void startEarlyTasks(Agent& agent, Services& services);
// The sync worker (with the runner of requested full syncs), the stats collector and the metrics
// collector, in that order.
void startBackgroundTasks(Agent& agent, Services& services);

}  // namespace tarvo
