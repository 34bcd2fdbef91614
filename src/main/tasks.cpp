#include "main/tasks.h"

namespace tarvo {

void startEarlyTasks(Agent&) {}

void startBackgroundTasks(Agent&) {}

}  // namespace tarvo
