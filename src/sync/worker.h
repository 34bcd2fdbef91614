#pragma once
// The sync worker: a settings pull and a full sync at start, then a cycle every five minutes.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "core/agent.h"

namespace tarvo {

inline constexpr std::chrono::minutes kSyncCyclePeriod{5};

// The worker's timing; the defaults are the production ones.
struct SyncWorkerTiming {
  std::chrono::microseconds startPause = std::chrono::seconds(1);
  // Made after the start-up full sync, so the first cycle comes one period after it. Empty: a
  // PeriodicTicker of kSyncCyclePeriod on the worker's clock.
  std::function<std::unique_ptr<Ticker>()> makeCycleTicker;
};

// Sends the oldest queued events (at most 100, one attempt each). A refusal by the panel counts
// an attempt (three park the event); an unreachable panel or a 502/503/504 does not, so no
// outage, however long, loses an event.
void processSyncQueue(Agent& agent);

// Heartbeat, event push, regeneration, expiry: each step whatever the one before gave.
void runSyncCycle(Agent& agent);

// The worker's body, until `stop`.
void runSyncWorker(Agent& agent, const Clock& clock, std::stop_token stop,
                   const SyncWorkerTiming& timing);
std::jthread startSyncWorker(Agent& agent, const Clock& clock, SyncWorkerTiming timing = {});

}  // namespace tarvo
