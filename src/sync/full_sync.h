#pragma once
// The full sync: register, pull the panel's key list, make the store match it, regenerate.
#include <thread>

#include "core/agent.h"

namespace tarvo {

// Runs one full sync now, after any that is running; reports only through the log.
void performFullSync(Agent& agent);

// Asks for a full sync and returns at once. Requested syncs run one after another, in order, on
// the runner's thread: an older key list never commits after a newer one.
void requestFullSync(Agent& agent);
std::jthread startFullSyncRunner(Agent& agent);

}  // namespace tarvo
