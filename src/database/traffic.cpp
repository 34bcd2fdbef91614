#include "database/traffic.h"

#include <algorithm>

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

namespace {

// Rows go in batches of this many per statement; a batch that fails is retried row by row, so
// that only the rows that cannot be stored are reported.
constexpr std::size_t kRowsPerStatement = 64;

std::string batchInsert(std::size_t rows) {
  std::string sql = "INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?)";
  return sql;
}

}  // namespace

Result<std::vector<bool>> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows) {
  std::vector<bool> stored(rows.size(), false);
  if (rows.empty()) return stored;
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto single = connection->prepare(batchInsert(1));
  if (!single) return std::unexpected(single.error());
  auto batch = connection->prepare(batchInsert(kRowsPerStatement));
  if (!batch) return std::unexpected(batch.error());

  std::size_t at = 0;
  for (; at + kRowsPerStatement <= rows.size(); at += kRowsPerStatement) {
    (void)batch->reset();
    for (std::size_t i = 0; i < kRowsPerStatement; ++i) {
      const int column = static_cast<int>(3 * i);
      const TrafficRow& row = rows[at + i];
      batch->bind(column + 1, row.uuid).bind(column + 2, row.domain).bind(column + 3, row.bytes);
    }
    if (batch->run()) {
      std::fill_n(stored.begin() + static_cast<std::ptrdiff_t>(at), kRowsPerStatement, true);
      continue;
    }
    // The failed statement left nothing behind; find the rows that cannot be stored.
    for (std::size_t i = at; i < at + kRowsPerStatement; ++i) {
      (void)single->reset();
      single->bind(1, rows[i].uuid).bind(2, rows[i].domain).bind(3, rows[i].bytes);
      stored[i] = single->run().has_value();
    }
  }
  for (; at < rows.size(); ++at) {
    (void)single->reset();
    single->bind(1, rows[at].uuid).bind(2, rows[at].domain).bind(3, rows[at].bytes);
    stored[at] = single->run().has_value();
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

}  // namespace tarvo
