#pragma once
// The shared context: what every module needs (configuration snapshot, store, paths, counters,
// the clock), passed by reference. State that one module owns lives in that module's object.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/file_io.h"
#include "database/store.h"
#include "config/config.h"
#include "core/counters.h"
#include "core/operator_metrics.h"
#include "core/paths.h"

namespace tarvo {

// Serialises regeneration runs and remembers whether sing-box has confirmed the file on disk.
struct RegenerationState {
  std::mutex lock;
  // Guarded by `lock`. True from the moment a run replaces the file until a reload succeeds:
  // while it holds, an unchanged document is validated and applied again instead of skipped.
  bool fileUnconfirmed = false;
  // Guarded by `lock`. The file's identity just after a run wrote it or found it holding the
  // document: while the file keeps it, the file is one the agent wrote, only ever replaced, so
  // its backup can be a second name instead of a copy.
  struct KnownFile {
    FileIdentity identity;
  };
  std::optional<KnownFile> knownFile;
  // The size of the pieces in which the document is encoded and compared (tests make it small).
  std::size_t pieceBytes = 256 * 1024;
};

// Full syncs run one at a time, in the order they were asked for: an older key list must never
// commit after a newer one.
struct FullSyncState {
  std::mutex running;  // held for a whole full sync
  std::mutex lock;     // guards `requested`
  std::condition_variable_any requestedChanged;
  std::uint64_t requested = 0;  // asked for by the API and not yet started
};

struct Agent {
  Agent(Paths paths, Config config, std::unique_ptr<Store> store)
      : paths(std::move(paths)), config(std::move(config)), store(std::move(store)) {}

  const Paths paths;
  ConfigSnapshot config;
  const std::unique_ptr<Store> store;
  RegenerationState regeneration;
  // Held around a settings pull's apply and file write, so two pulls never interleave them.
  std::mutex settingsLock;
  FullSyncState fullSync;
  // What GET /metrics reports; each area counts into it.
  AgentCounters counters;
  // Its histograms, time-limit closes and last successes (prometheus-cpp).
  OperatorMetrics operatorMetrics;

  // The time source of handlers and tasks; tests put their own clock here.
  const Clock* clock = &systemClock();
};

}  // namespace tarvo
