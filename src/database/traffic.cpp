#include "database/traffic.h"

#include <algorithm>
#include <cstdint>

#include "database/traffic_stats.h"
#include "database/traffic_summary.h"

namespace tarvo {

Result<void> saveTrafficStats(Store& store, std::string_view uuid, std::string_view domain,
                              std::int64_t bytes) {
  return store.execute("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", uuid, domain,
                       bytes);
}

Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit,
                                                          TimePoint now) {
  auto busiest = busiestDomainsSince(store, toStoreText(now - std::chrono::days(7)), limit);
  if (!busiest) return std::unexpected(busiest.error());
  return std::map<std::string, std::int64_t>(busiest->begin(), busiest->end());
}

Result<std::vector<bool>> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows,
                                          TimePoint stamp, const PollStateMaker& stateAfter) {
  std::vector<bool> stored(rows.size(), false);
  if (rows.empty() && !stateAfter) return stored;
  // In key order: each insert into the key-ordered totals lands next to the previous one, so the
  // pages it touches stay in SQLite's cache instead of being read back and written out again.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&rows](std::uint32_t i) {
    return std::pair(rows[i].uuid, rows[i].domain);
  });
  const std::string stampText = toStoreText(stamp);

  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto deferred = DeferredSummaries::begin(*connection);
  if (!deferred) return std::unexpected(deferred.error());
  auto totals = SummaryAdder::prepare(*connection, stampText);
  if (!totals) return std::unexpected(totals.error());
  // One row per statement: a statement of many rows keeps a journal of every page it changes so
  // that it can be undone alone, which costs more writes than the rows themselves; a one-row
  // insert needs none, and its failure names exactly the rows that cannot be stored.
  auto insert = connection->prepare(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp, row_count) VALUES (?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  // The rows of one key and domain go in as one row that counts how many it stands for.
  for (std::size_t first = 0; first < order.size();) {
    const TrafficRow& head = rows[order[first]];
    std::int64_t bytes = head.bytes;
    std::size_t end = first + 1;
    for (; end < order.size(); ++end) {
      const TrafficRow& next = rows[order[end]];
      if (next.uuid != head.uuid || next.domain != head.domain) break;
      std::int64_t sum = 0;
      if (__builtin_add_overflow(bytes, next.bytes, &sum)) break;  // the rest in a row of its own
      bytes = sum;
    }
    const auto requests = static_cast<std::int64_t>(end - first);
    (void)insert->reset();
    insert->bind(1, head.uuid).bind(2, head.domain).bind(3, bytes);
    insert->bind(4, std::string_view(stampText)).bind(5, requests);
    if (insert->run()) {
      for (std::size_t i = first; i < end; ++i) stored[order[i]] = true;
      if (auto added = totals->addRow(head.uuid, head.domain, bytes, requests); !added) {
        return std::unexpected(added.error());
      }
    }
    first = end;
  }
  if (auto finished = totals->finish(); !finished) return std::unexpected(finished.error());
  if (auto ended = deferred->end(); !ended) return std::unexpected(ended.error());
  if (stateAfter) {
    if (auto written = writePollState(*connection, *stateAfter(stored)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return stored;
}

Result<void> saveRouterSightings(Store& store, const std::vector<RouterSighting>& sightings) {
  if (sightings.empty()) return {};
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto statement = connection->prepare(
      "UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = ? WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& sighting : sightings) {
    (void)statement->reset();
    statement->bind(1, sighting.sourceIp).bind(2, sighting.routerId);
    (void)statement->run();
  }
  return transaction->commit();
}

Result<std::string> sixMonthsBefore(Store& store, TimePoint now) {
  std::string cutoff;
  auto read = store.forEachRow("SELECT datetime(?, '-6 months')",
                               [&cutoff](const Statement& row) { cutoff = row.columnText(0); },
                               toStoreText(now));
  if (!read) return std::unexpected(read.error());
  return cutoff;
}

Result<std::int64_t> deleteTrafficBatch(Store& store, std::string_view cutoff, std::int64_t limit) {
  // The oldest rows through the timestamp index, taken out of the totals in the same transaction.
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto deleted = deleteTrafficBefore(*connection, cutoff, std::max<std::int64_t>(limit, 1));
  if (!deleted) return deleted;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return deleted;
}


}  // namespace tarvo
