#include "sync/full_sync.h"

#include <filesystem>

#include "common/logging.h"
#include "keys/key_changes.h"
#include "singbox/generator.h"
#include "sync/panel_client.h"

namespace tarvo {

void performFullSync(Agent& agent) {
  // Held across the panel calls on purpose: full syncs must not interleave.
  std::lock_guard running(agent.fullSync.running);
  logLine("DEBUG: Performing full sync with Pelmar...");
  const auto config = agent.config.load();
  auto registered = registerServer(*config);
  agent.counters.countPanelCall(PanelCall::Register, registered.has_value());
  if (!registered) {
    logLine("DEBUG: Failed to register server: " + registered.error().message);
    return;
  }
  // The list goes to a file beside the database while it arrives; the store's transaction then
  // reads it back, so no lock of the store is held while the panel answers.
  auto users =
      fetchUsersFromPelmar(*config, std::filesystem::path(agent.store->path()).parent_path());
  agent.counters.countPanelCall(PanelCall::Users, users.has_value());
  if (!users) {
    logLine("DEBUG: Failed to fetch users from Pelmar: " + users.error().message);
    return;
  }
  logf("DEBUG: Fetched {} users from Pelmar", users->size());
  if (auto synced = syncUsersToLocal(agent, *users); !synced) {
    logLine("DEBUG: Failed to sync users: " + synced.error().message);
    return;
  }
  agent.operatorMetrics.syncSucceeded(agent.clock->now());
  if (auto regenerated = regenerateSingBoxConfig(agent); !regenerated) {
    logLine("DEBUG: Failed to regenerate config: " + regenerated.error().message);
  }
  logLine("DEBUG: Full sync completed");
}

void requestFullSync(Agent& agent) {
  {
    std::lock_guard lock(agent.fullSync.lock);
    ++agent.fullSync.requested;
  }
  agent.fullSync.requestedChanged.notify_one();
}

std::jthread startFullSyncRunner(Agent& agent) {
  return std::jthread([&agent](std::stop_token stop) {
    auto& state = agent.fullSync;
    for (;;) {
      {
        std::unique_lock lock(state.lock);
        if (!state.requestedChanged.wait(lock, stop, [&] { return state.requested > 0; })) return;
        --state.requested;
      }
      performFullSync(agent);
    }
  });
}

}  // namespace tarvo
