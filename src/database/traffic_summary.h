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
#include <unordered_map>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

// The summaries' tables and triggers; builds the totals from the raw rows when the store has none
// yet (the first start after the upgrade) or when they are of an older layout. Idempotent; an
// interrupted build is rolled back and done again at the next start. Logs what it built.
Result<void> prepareTrafficSummaries(Connection& connection);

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

// Adds rows inserted under DeferredSummaries, all stamped `stamp` (store text), to the totals.
// Feed it in key order: each table is then written along its own order.
class SummaryAdder {
 public:
  static Result<SummaryAdder> prepare(Connection& connection, std::string_view stamp);
  // One raw row of the key and domain, standing for `requests` observations.
  Result<void> addRow(std::string_view uuid, std::string_view domain, std::int64_t bytes,
                      std::int64_t requests);
  // Writes the per-key and per-domain totals gathered so far.
  Result<void> finish();

 private:
  SummaryAdder(Statement keyDomain, Statement key, Statement hour, Statement block,
               Statement domain, std::string_view stamp)
      : keyDomain_(std::move(keyDomain)), key_(std::move(key)), hour_(std::move(hour)),
        block_(std::move(block)), domain_(std::move(domain)), stamp_(stamp) {}
  Result<void> flushKey();

  Statement keyDomain_, key_, hour_, block_, domain_;
  std::string_view stamp_;
  std::string currentKey_;
  std::int64_t keyBytes_ = 0, keyRows_ = 0;
  bool haveKey_ = false;
  struct DomainTotal {
    std::int64_t bytes = 0, rows = 0;
  };
  std::unordered_map<std::string, DomainTotal> domains_;
};

// Deletes the raw rows stamped before `cutoff` (store text) and takes them out of the totals, in
// the caller's transaction; at most `limit` of the oldest when limit > 0. The rows deleted.
Result<std::int64_t> deleteTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit = 0);

// The same in two steps, for a caller that reads the rows in between: gathers the rows (at most
// `limit` of the oldest when limit > 0) into temp.traffic_doomed (id, uuid, domain, bytes, ...)
// and says how many; then deletes the gathered rows and takes them out of the totals.
Result<std::int64_t> gatherTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit);
Result<std::int64_t> deleteGatheredTraffic(Connection& connection);

// Builds every total again from the raw rows, in the caller's transaction: for a change to most
// of the table, where recounting what is left is cheaper than taking out what went. A pass over
// every row: callers read through UnmappedReads.
Result<void> rebuildTrafficSummaries(Connection& connection);

}  // namespace tarvo
