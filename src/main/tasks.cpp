#include "main/tasks.h"

#include "logstream/reader.h"
#include "stats/poller.h"

namespace tarvo {

void startEarlyTasks(Agent& agent) { startLogStreamReader(agent, *agent.clock); }

void startBackgroundTasks(Agent& agent) { startStatsCollector(agent, *agent.clock); }

}  // namespace tarvo
