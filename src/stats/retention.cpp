#include "stats/retention.h"

#include "common/logging.h"
#include "database/traffic.h"

namespace tarvo {

Result<void> cleanupOldTraffic(Store& store, TimePoint now) {
  logLine("Starting traffic cleanup (6 months retention)...");
  auto deleted = deleteTrafficOlderThanSixMonths(store, now);
  if (!deleted) {
    logLine("Traffic cleanup error: " + deleted.error().message);
    return std::unexpected(deleted.error());
  }
  logf("Traffic cleanup completed: {} records deleted", *deleted);
  if (auto vacuumed = vacuum(store); !vacuumed) {
    logLine("VACUUM error: " + vacuumed.error().message);
  }
  return {};
}

}  // namespace tarvo
