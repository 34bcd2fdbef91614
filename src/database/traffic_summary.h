#pragma once
// Running totals kept beside the raw `traffic` rows, so that the statistics answer from a few
// thousand summary rows instead of a week of raw rows:
//   traffic_keys         per key: bytes, rows, newest time
//   traffic_key_domains  per key and domain: bytes, requests, rows, newest time
//   traffic_domains      per domain: bytes, rows
//   traffic_key_hours    per UTC hour (the time text's first 13 characters) and key: bytes, rows
//   traffic_key_blocks   per quarter of a UTC day ("2025-03-01 2": hours 12 to 17) and key
// Every row of `traffic` that has a key, a domain and a time is in each of them ("rows" counts
// raw rows, "requests" the observations they stand for). Triggers on `traffic` keep them exact
// whoever writes, older agents and hand-written rows included; the agent's own bulk writes turn the
// triggers off inside their transaction and apply the same change set-based, which is far cheaper.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

class StartupProgress;

// The summaries' tables and triggers; builds the totals from the raw rows when the store has none
// yet (the first start after the upgrade) or when they are of an older layout. Idempotent; an
// interrupted build is rolled back and done again at the next start. Logs what it built.
// `progress`, when given, is told the build still works (database/startup_progress.h).
Result<void> prepareTrafficSummaries(Connection& connection, StartupProgress* progress = nullptr);

// Whether the totals are built and current: the statistics answer only from built totals.
Result<bool> trafficSummariesReady(Connection& connection);

// Inside the caller's transaction: while it lives the triggers leave the summaries alone, and the
// caller keeps them right itself. Restored before the commit, so other writers never see it set.
class DeferredSummaries {
 public:
  static Result<DeferredSummaries> begin(Connection& connection);
  Result<void> end();
  DeferredSummaries(DeferredSummaries&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  DeferredSummaries(const DeferredSummaries&) = delete;
  ~DeferredSummaries();

 private:
  explicit DeferredSummaries(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Adds the raw rows whose ids run from `firstId` to `lastId`, inserted under DeferredSummaries in
// the caller's transaction, to the totals, each counted exactly as the triggers count a row.
Result<void> addTrafficRowsToTotals(Connection& connection, std::int64_t firstId,
                                    std::int64_t lastId);

// Deletes the raw rows stamped before `cutoff` (store text) and takes them out of the totals, in
// the caller's transaction; at most `limit` of the oldest when limit > 0. The rows deleted.
Result<std::int64_t> deleteTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit = 0);

// The same in two steps, for a caller that reads the rows in between: gathers the rows (at most
// `limit` of the oldest when limit > 0) into temp.traffic_doomed (id, uuid, domain, bytes, ...,
// time) and says how many; then deletes the gathered rows and takes them out of the totals.
Result<std::int64_t> gatherTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit);
Result<std::int64_t> deleteGatheredTraffic(Connection& connection);

// Builds every total again from the raw rows, in the caller's transaction: for a change to most
// of the table, where recounting what is left is cheaper than taking out what went. A pass over
// every row: callers read through UnmappedReads.
Result<void> rebuildTrafficSummaries(Connection& connection);

}  // namespace tarvo
