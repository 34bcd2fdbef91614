#pragma once
// The daily clean-up: traffic rows past their retention and delivered panel events go, and the
// file is compacted. Every part works in short steps with a pause between them, so that a key
// created or a sample stored meanwhile waits for one step at most, never for the whole job.
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "common/time_text.h"
#include "database/store.h"

namespace tarvo {

// How the clean-up splits its work. The defaults are the shipped values; tests take small ones.
struct CleanupOptions {
  // Rows deleted per transaction (traffic rows and events alike).
  std::int64_t deleteBatchRows = 2000;
  // Pages handed back per compaction step.
  std::int64_t compactStepPages = 1000;
  // Free pages that may stay on the free-list once done.
  std::int64_t freePagesKept = 0;
  // Between two steps the write lock is free for this long: SQLite's busy wait polls a locked
  // store up to 100 ms apart, so a shorter pause could let the next step in first every time.
  std::chrono::milliseconds pause{150};
};

// Delivered events stay this long after delivery.
inline constexpr std::chrono::days kDeliveredEventRetention{30};

// What the clean-up does between two steps: waits (the options' pause) and may do other short
// work meanwhile. False ends the job early, quietly (the agent is stopping).
using CleanupPause = std::function<bool(std::chrono::microseconds)>;

// Traffic rows older than 6 months, in batches ("Traffic cleanup completed: %d records
// deleted"); delivered events older than 30 days, in batches; then the file's free pages handed
// back in steps until none is left ("VACUUM error: %v" for a failed step). Only a failed traffic
// delete fails the job.
[[nodiscard]] Result<void> cleanupOldTraffic(Store& store, TimePoint now, const CleanupPause& pause,
                                             const CleanupOptions& options = {});

}  // namespace tarvo
