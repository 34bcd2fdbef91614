#pragma once
// Background tasks that start-up launches; each area adds its own here.
#include "main/agent.h"

namespace tarvo {

// Tasks that start before the management routes are registered (the log stream reader).
void startEarlyTasks(Agent& agent);
// The sync worker (with the runner of requested full syncs), the stats collector and the metrics
// collector, in that order, into agent.tasks.
void startBackgroundTasks(Agent& agent);

}  // namespace tarvo
