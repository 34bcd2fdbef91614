#pragma once
// The one agent context: everything the handlers and tasks share, passed by reference.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "database/store.h"
#include "main/config.h"
#include "main/live_tables.h"
#include "main/paths.h"

namespace tarvo {

// Serialises regeneration runs and remembers whether sing-box has confirmed the file on disk.
struct RegenerationState {
  std::mutex lock;
  // Guarded by `lock`. True from the moment a run replaces the file until a reload succeeds:
  // while it holds, an unchanged document is validated and applied again instead of skipped.
  bool fileUnconfirmed = false;
};

struct Agent {
  Agent(Paths paths, Config config, std::unique_ptr<Store> store)
      : paths(std::move(paths)), config(std::move(config)), store(std::move(store)) {}

  const Paths paths;
  ConfigSnapshot config;
  const std::unique_ptr<Store> store;
  RegenerationState regeneration;
  // The time source of handlers and tasks; tests put their own clock here.
  const Clock* clock = &systemClock();

  // Connection number -> what the log stream said; written by the log stream reader only.
  std::shared_mutex streamConnectionsLock;
  StreamConnections streamConnections;
  // Snapshot connection id -> last counted bytes; written by the poller only.
  std::shared_mutex connectionCacheLock;
  ConnectionCacheMap connectionCache;

  // Background tasks; last, so they stop (and are joined) before anything they use goes away.
  std::vector<std::jthread> tasks;
};

}  // namespace tarvo
