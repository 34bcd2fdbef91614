#pragma once
// Background tasks that start-up launches; each area adds its own here.
#include <thread>
#include <vector>

#include "main/agent.h"

namespace tarvo {

// Tasks that start before the management routes are registered (the log stream reader).
void startEarlyTasks(Agent& agent);
// The sync worker (with the runner of requested full syncs), the stats collector and the metrics
// collector, in that order. The threads live until the process exits; they are never joined.
std::vector<std::jthread> startBackgroundTasks(Agent& agent);

}  // namespace tarvo
