#pragma once
// The metrics tables: samples, their 5-minute and hourly roll-ups, retention, and the two reads
// of the API. Every job takes "now" so tests run them at any time they like.
#include <chrono>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/store.h"
#include "database/system_metrics.h"

namespace tarvo {

// Inserts the sample. With `waitForWriters` the insert waits that long for another connection's
// write (a poll's rows, a full sync) instead of the pool's busy timeout.
Result<void> saveSystemMetrics(Store& store, const SystemMetrics& sample,
                               std::chrono::milliseconds waitForWriters = {});

// Recomputes the 5-minute buckets from the start of the bucket that holds now - 10 minutes, so
// every bucket it writes is computed from all of its samples.
Result<void> aggregate5MinuteMetrics(Store& store, TimePoint now);
// Recomputes the hour buckets from the start of the hour that holds now - 2 hours.
Result<void> aggregateHourlyMetrics(Store& store, TimePoint now);
// Samples older than 24 hours, 5-minute rows older than 7 days, hourly rows older than 90 days;
// stops at the first statement that fails.
Result<void> cleanupOldMetrics(Store& store, TimePoint now);

// The latest sample; "sql: no rows in result set" when there is none.
Result<SystemMetrics> getCurrentMetrics(Store& store);
// "1h", "24h" (raw samples), "7d" (5-minute averages), "30d", "90d" (hourly averages); any other
// text reads as "24h". Oldest first; counts of the roll-ups cut to whole numbers.
Result<std::vector<SystemMetrics>> getMetricsHistory(Store& store, std::string_view period,
                                                     TimePoint now);

}  // namespace tarvo
