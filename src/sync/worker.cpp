/*
 * Keeps the node in step with the panel from one background thread. At start it pulls the
 * settings, pauses and runs a full sync; after that each tick of the ticker runs one cycle, which
 * sends a heartbeat, pushes queued events, regenerates the sing-box configuration and checks for
 * expired keys. Failures are logged and do not end the loop; only the stop token does. All steps
 * share the Agent, whose configuration is loaded afresh for each cycle's heartbeat and again for
 * its event push.
 */
#include "sync/worker.h"

#include "common/logging.h"
#include "database/sync_queue.h"
#include "keys/key_changes.h"
#include "singbox/generator.h"
#include "sync/full_sync.h"
#include "sync/panel_client.h"

namespace tarvo {

void processSyncQueue(Agent& agent) {
  auto items = getPendingSyncItems(*agent.store);
  if (!items) {
    logLine("DEBUG: Failed to get sync queue items: " + items.error().message);
    return;
  }
  // One snapshot serves the whole batch: a configuration published during the loop applies from
  // the next push.
  const auto config = agent.config.load();
  for (const auto& item : *items) {
    auto sent = sendToPelmar(*config, item.action, item.payload);
    agent.counters.countPanelCall(PanelCall::Events, sent.has_value());
    if (sent) {
      // Not recorded, the event is sent again next cycle: the panel may see it twice.
      if (auto marked = markSyncItemProcessed(*agent.store, item.id); !marked) {
        logf("Failed to mark sync item {} as sent: {}", item.id, marked.error().message);
        agent.counters.countFailure(FailedStep::EventBookkeeping);
      }
      continue;
    }
    logf("DEBUG: Failed to sync item {}: {}", item.id, sent.error().message);
    // The item stays queued with its attempts unchanged, and the loop still tries the items after
    // it.
    if (sent.error().transient) continue;
    if (auto counted = incrementSyncAttempts(*agent.store, item.id); !counted) {
      logf("Failed to count an attempt of sync item {}: {}", item.id, counted.error().message);
      agent.counters.countFailure(FailedStep::EventBookkeeping);
    }
  }
}

void runSyncCycle(Agent& agent) {
  logLine("DEBUG: Starting sync cycle...");
  auto beat = sendHeartbeat(*agent.config.load());
  agent.counters.countPanelCall(PanelCall::Heartbeat, beat.has_value());
  if (beat) {
    // The heartbeat alone decides this metric; failed events or a failed regeneration later in the
    // cycle do not take it back.
    agent.operatorMetrics.syncSucceeded(agent.clock->now());
  } else {
    logLine("DEBUG: Heartbeat failed: " + beat.error().message);
  }
  processSyncQueue(agent);
  if (auto regenerated = regenerateSingBoxConfig(agent); !regenerated) {
    logLine("DEBUG: Failed to regenerate config: " + regenerated.error().message);
  }
  if (auto expired = checkExpiredKeys(agent); !expired) {
    logLine("DEBUG: Failed to check expired keys: " + expired.error().message);
  }
  logLine("DEBUG: Sync cycle completed");
}

void runSyncWorker(Agent& agent, const Clock& clock, std::stop_token stop,
                   const SyncWorkerTiming& timing) {
  logLine("DEBUG: Starting sync worker...");
  if (auto pulled = updateConfigFromPanel(agent); !pulled) {
    logLine("Warning: Failed to update config from panel: " + pulled.error().message);
    logLine("Using local configuration...");
  }
  // A stop during the pause ends the worker before the full sync begins.
  if (!clock.sleepFor(timing.startPause, stop)) return;
  performFullSync(agent);
  std::unique_ptr<Ticker> ticker = timing.makeCycleTicker
                                       ? timing.makeCycleTicker()
                                       : std::make_unique<PeriodicTicker>(clock, kSyncCyclePeriod);
  logLine("DEBUG: Entering sync worker loop...");
  while (ticker->wait(stop)) runSyncCycle(agent);
}

std::jthread startSyncWorker(Agent& agent, const Clock& clock, SyncWorkerTiming timing) {
  // The thread holds references to the agent and the clock, so both must outlive it, while the
  // timing is moved into the closure. Destroying the returned jthread requests a stop and joins.
  return std::jthread([&agent, &clock, timing = std::move(timing)](std::stop_token stop) {
    runSyncWorker(agent, clock, stop, timing);
  });
}

}  // namespace tarvo
