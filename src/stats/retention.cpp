#include "stats/retention.h"

#include <mutex>
#include <string>

#include "common/logging.h"
#include "database/compaction.h"
#include "database/sync_queue.h"
#include "database/traffic.h"

namespace tarvo {
namespace {

// Calls `batch` (one short delete transaction: the rows it deleted) until it deletes nothing,
// pausing after each batch; the rows deleted in all. A pause that says stop ends it.
template <typename Batch>
Result<std::int64_t> deleteInBatches(Store& store, Batch&& batch, const CleanupPause& pause,
                                     const CleanupOptions& options, bool& stopped) {
  std::int64_t total = 0;
  for (;;) {
    std::lock_guard turn(store.batchedWrites());  // this batch and its pause
    auto deleted = batch();
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted == 0) return total;
    total += *deleted;
    if (!pause(options.pause)) {
      stopped = true;
      return total;
    }
  }
}

// Steps until the free-list is down to what may stay, a step hands nothing back (a store
// without incremental auto-vacuum) or as many pages as were free at the start have gone: pages
// freed meanwhile by other writers wait for the next day.
Result<void> compact(Store& store, const CleanupPause& pause, const CleanupOptions& options) {
  auto atStart = freePageCount(store);
  if (!atStart) return std::unexpected(atStart.error());
  std::int64_t left = *atStart;
  std::int64_t handedBack = 0;
  while (left > options.freePagesKept && handedBack < *atStart) {
    std::lock_guard turn(store.batchedWrites());  // this step and its pause
    auto after = compactStep(store, options.compactStepPages);
    if (!after) return std::unexpected(after.error());
    if (*after >= left) break;
    handedBack += left - *after;
    left = *after;
    if (left > options.freePagesKept && !pause(options.pause)) return {};
  }
  // Only the log's copy into the file makes the file itself shorter; the store's checkpointer
  // makes it beside this task.
  store.requestCheckpoint();
  return {};
}

}  // namespace

Result<void> cleanupOldTraffic(Store& store, TimePoint now, const CleanupPause& pause,
                               const CleanupOptions& options) {
  logLine("Starting traffic cleanup (6 months retention)...");
  bool stopped = false;
  auto cutoff = sixMonthsBefore(store, now);
  auto deleted =
      cutoff ? deleteInBatches(
                   store,
                   [&] { return deleteTrafficBatch(store, *cutoff, options.deleteBatchRows); },
                   pause, options, stopped)
             : Result<std::int64_t>(std::unexpected(cutoff.error()));
  if (!deleted) {
    logLine("Traffic cleanup error: " + deleted.error().message);
    return std::unexpected(deleted.error());
  }
  if (stopped) return {};
  logf("Traffic cleanup completed: {} records deleted", *deleted);

  const std::string eventCutoff = toStoreText(now - kDeliveredEventRetention);
  auto events = deleteInBatches(
      store,
      [&] { return deleteDeliveredEventsBatch(store, eventCutoff, options.deleteBatchRows); },
      pause, options, stopped);
  if (events) {
    logf("Sync queue cleanup: {} delivered events deleted", *events);
  } else {
    logLine("Sync queue cleanup error: " + events.error().message);
  }
  if (stopped) return {};

  if (auto compacted = compact(store, pause, options); !compacted) {
    logLine("VACUUM error: " + compacted.error().message);
  }
  return {};
}

}  // namespace tarvo
