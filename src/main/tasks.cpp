#include "main/tasks.h"

#include "sync/full_sync.h"
#include "sync/worker.h"

namespace tarvo {

void startEarlyTasks(Agent&) {}

std::vector<std::jthread> startBackgroundTasks(Agent& agent) {
  std::vector<std::jthread> tasks;
  tasks.push_back(startFullSyncRunner(agent));
  tasks.push_back(startSyncWorker(agent));
  return tasks;
}

}  // namespace tarvo
