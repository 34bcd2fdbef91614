#pragma once
// The shared context: what every module needs (configuration snapshot, store, paths, counters,
// the clock), passed by reference. State that one module owns lives in that module's object.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/digest.h"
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
  // Guarded by `lock`. The digest of the bytes a run last wrote to the file or found there, with
  // the file's identity just after: while the file keeps that identity, its bytes are known
  // without reading them back.
  struct KnownFile {
    FileIdentity identity;
    Sha256Digest digest;
  };
  std::optional<KnownFile> knownFile;
  // Guarded by `lock`. The last document's size: the next text is reserved at about that.
  std::size_t lastDocumentBytes = 0;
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
