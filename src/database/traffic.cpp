#include "database/traffic.h"

#include <algorithm>
#include <cstdint>

namespace tarvo {

Result<void> saveTrafficStats(Store& store, std::string_view uuid, std::string_view domain,
                              std::int64_t bytes) {
  return store.execute("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", uuid, domain,
                       bytes);
}

Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT domain, SUM(bytes) as total FROM traffic WHERE timestamp > datetime('now', '-7 "
      "days') GROUP BY domain ORDER BY total DESC LIMIT ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, limit);

  std::map<std::string, std::int64_t> totals;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (statement->isNull(0) || statement->isNull(1)) continue;
    // SUM turns real once a non-integer byte count is summed; only a whole total is a count.
    std::int64_t total = statement->columnInt(1);
    if (statement->columnDouble(1) != static_cast<double>(total)) continue;
    totals.emplace(statement->columnText(0), total);
  }
  return totals;
}

Result<std::vector<bool>> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows,
                                          const PollStateMaker& stateAfter) {
  std::vector<bool> stored(rows.size(), false);
  if (rows.empty() && !stateAfter) return stored;
  // In key order: each insert into the key index lands next to the previous one, so the pages
  // it touches stay in SQLite's cache instead of being read back and written out again.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&rows](std::uint32_t i) { return rows[i].uuid; });

  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // One row per statement: a statement of many rows keeps a journal of every page it changes so
  // that it can be undone alone, which costs more writes than the rows themselves; a one-row
  // insert needs none, and its failure names exactly the row that cannot be stored.
  auto insert = connection->prepare("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  for (const std::uint32_t i : order) {
    (void)insert->reset();
    insert->bind(1, rows[i].uuid).bind(2, rows[i].domain).bind(3, rows[i].bytes);
    stored[i] = insert->run().has_value();
  }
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

Result<std::int64_t> deleteTrafficOlderThanSixMonths(Store& store, TimePoint now) {
  return store.executeCounting("DELETE FROM traffic WHERE timestamp < datetime(?, '-6 months')",
                               toStoreText(now));
}

Result<void> vacuum(Store& store) { return store.exec("VACUUM"); }

Result<std::int64_t> sumTrafficBytes(Store& store) {
  return store.queryInt("SELECT SUM(bytes) FROM traffic");
}

}  // namespace tarvo
