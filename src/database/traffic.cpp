#include "database/traffic.h"

#include <algorithm>
#include <cstdint>

#include "database/memory_rows.h"
#include "database/traffic_stats.h"
#include "database/traffic_summary.h"

namespace tarvo {

Result<void> saveTrafficStats(Store& store, std::string_view uuid, std::string_view domain,
                              std::int64_t bytes) {
  return store.execute("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", uuid, domain,
                       bytes);
}

Result<void> savePushedTraffic(Store& store, const std::vector<TrafficRow>& rows) {
  if (rows.empty()) return {};
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto insert = connection->prepare("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& row : rows) {
    (void)insert->reset();  // a failed run ends the push below, so nothing is left to take
    insert->bind(1, row.uuid).bind(2, row.domain).bind(3, row.bytes);
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
  }
  return transaction->commit();
}

Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit,
                                                          TimePoint now) {
  auto busiest = busiestDomainsSince(store, toStoreText(now - std::chrono::days(7)), limit);
  if (!busiest) return std::unexpected(busiest.error());
  return std::map<std::string, std::int64_t>(busiest->begin(), busiest->end());
}

namespace {

// The rows of one key and domain, merged: where they are in the key order, and their bytes.
struct MergedRow {
  std::size_t first, end;  // places in the key order
  std::int64_t bytes;
};

// A poll's merged rows as the rows of memory_rows: key, domain, bytes, observations.
class MergedRows final : public MemoryRows {
 public:
  MergedRows(const std::vector<TrafficRow>& rows, const std::vector<std::uint32_t>& order,
             const std::vector<MergedRow>& merged)
      : rows_(rows), order_(order), merged_(merged) {}
  std::size_t size() const override { return merged_.size(); }
  void column(std::size_t row, int column, MemoryCell& cell) const override {
    const MergedRow& merged = merged_[row];
    const TrafficRow& head = rows_[order_[merged.first]];
    switch (column) {
      case 0: return cell.set(head.uuid);
      case 1: return cell.set(head.domain);
      case 2: return cell.set(merged.bytes);
      case 3: return cell.set(static_cast<std::int64_t>(merged.end - merged.first));
      default: return cell.setNull();
    }
  }

 private:
  const std::vector<TrafficRow>& rows_;
  const std::vector<std::uint32_t>& order_;
  const std::vector<MergedRow>& merged_;
};

// The rows of one key and domain as one row that counts how many it stands for; bytes that
// would overflow start a row of their own.
std::vector<MergedRow> mergeRows(const std::vector<TrafficRow>& rows,
                                 const std::vector<std::uint32_t>& order) {
  std::vector<MergedRow> merged;
  for (std::size_t first = 0; first < order.size();) {
    const TrafficRow& head = rows[order[first]];
    std::int64_t bytes = head.bytes;
    std::size_t end = first + 1;
    for (; end < order.size(); ++end) {
      const TrafficRow& next = rows[order[end]];
      if (next.uuid != head.uuid || next.domain != head.domain) break;
      std::int64_t sum = 0;
      if (__builtin_add_overflow(bytes, next.bytes, &sum)) break;
      bytes = sum;
    }
    merged.push_back({first, end, bytes});
    first = end;
  }
  return merged;
}

// Router sightings as the rows of memory_rows: router id, source address.
class Sightings final : public MemoryRows {
 public:
  explicit Sightings(const std::vector<RouterSighting>& sightings) : sightings_(sightings) {}
  std::size_t size() const override { return sightings_.size(); }
  void column(std::size_t row, int column, MemoryCell& cell) const override {
    switch (column) {
      case 0: return cell.set(sightings_[row].routerId);
      case 1: return cell.set(sightings_[row].sourceIp);
      default: return cell.setNull();
    }
  }

 private:
  const std::vector<RouterSighting>& sightings_;
};

}  // namespace

Result<StoredRows> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows,
                                   TimePoint stamp, const PollStateMaker& stateAfter) {
  StoredRows result;
  std::vector<bool>& stored = result.stored;
  stored.assign(rows.size(), false);
  if (rows.empty() && !stateAfter) return result;
  // In key order: the rows' ids then follow key order, so adding them to the key-ordered totals
  // walks each table along its pages instead of reading them back and writing them out again.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&rows](std::uint32_t i) {
    return std::pair(rows[i].uuid, rows[i].domain);
  });
  const std::vector<MergedRow> merged = mergeRows(rows, order);
  const std::string stampText = toStoreText(stamp);

  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  // Every write below walks its table in order: half the usual page cache holds what they
  // come back to, and keeps the poll's peak memory down.
  UnmappedReads unmapped(*connection, UnmappedReads::Pattern::InOrder);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto deferred = DeferredSummaries::begin(*connection);
  if (!deferred) return std::unexpected(deferred.error());
  // Row ids only grow and no other writer comes between: the rows stored are those after the
  // largest id before them.
  std::int64_t idBefore = 0;
  {
    // Read and finalized here: a statement left open would hold its read lock past the commit
    // and keep the checkpoint at commit from copying this transaction's pages.
    auto before = connection->prepare("SELECT COALESCE(MAX(id), 0) FROM traffic");
    if (!before) return std::unexpected(before.error());
    auto read =
        eachRow(*before, [&idBefore](const Statement& row) { idBefore = row.columnInt(0); });
    if (!read) return std::unexpected(read.error());
  }
  std::int64_t lastId = idBefore;
  bool inOne = false;
  // All rows in one statement; they only append to the table and its time index, so undoing the
  // statement alone needs a journal of a few pages. When it fails, one row per statement: a
  // failure then names exactly the rows that cannot be stored.
  if (!merged.empty()) {
    auto all = connection->prepare(
        "INSERT INTO traffic (uuid, domain, bytes, timestamp, row_count) "
        "SELECT c0, c1, c2, ?2, c3 FROM memory_rows(?1)");
    if (!all) return std::unexpected(all.error());
    const MergedRows source(rows, order, merged);
    all->bind(1, source).bind(2, std::string_view(stampText));
    auto inserted = all->run();
    inOne = inserted.has_value();
    // Retried row by row only inside the transaction: after a failure that rolled it back, each
    // row would commit alone, beside totals and a cache that never see them.
    if (!inOne && !transaction->open()) return std::unexpected(inserted.error());
    if (inOne) {
      stored.assign(rows.size(), true);
      lastId = Store::lastInsertId(*connection);
    }
  }
  if (!inOne && !merged.empty()) {
    auto insert = connection->prepare(
        "INSERT INTO traffic (uuid, domain, bytes, timestamp, row_count) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    for (const MergedRow& row : merged) {
      const TrafficRow& head = rows[order[row.first]];
      (void)insert->reset();  // the last run's error, if any, was taken below
      insert->bind(1, head.uuid).bind(2, head.domain).bind(3, row.bytes);
      insert->bind(4, std::string_view(stampText))
          .bind(5, static_cast<std::int64_t>(row.end - row.first));
      if (auto done = insert->run(); !done) {
        if (!transaction->open()) return std::unexpected(done.error());
        if (result.firstError.empty()) result.firstError = done.error().message;
        continue;  // a row the table refuses: its bytes count at the next poll
      }
      for (std::size_t i = row.first; i < row.end; ++i) stored[order[i]] = true;
      lastId = Store::lastInsertId(*connection);
    }
  }
  if (lastId > idBefore) {
    if (auto added = addTrafficRowsToTotals(*connection, idBefore + 1, lastId); !added) {
      return std::unexpected(added.error());
    }
  }
  if (auto ended = deferred->end(); !ended) return std::unexpected(ended.error());
  if (stateAfter) {
    if (auto written = writePollState(*connection, *stateAfter(stored)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return result;
}

Result<void> saveRouterSightings(Store& store, const std::vector<RouterSighting>& sightings) {
  if (sightings.empty()) return {};
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The sightings come in id order, along the routers' index: the smaller cache serves them as
  // well, and keeps the end of the poll under its peak.
  UnmappedReads unmapped(*connection, UnmappedReads::Pattern::InOrder);
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // All routers in one statement; when it fails, one per statement, each failure passed over.
  auto all = connection->prepare(
      "UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = seen.c1 "
      "FROM memory_rows(?1) AS seen WHERE routers.id = seen.c0");
  if (!all) return std::unexpected(all.error());
  const Sightings seen(sightings);
  if (all->bind(1, seen).run()) return transaction->commit();
  auto statement = connection->prepare(
      "UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = ? WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  // The ones that fail are reported after the others are committed: one refused router must not
  // keep the rest unseen.
  std::size_t refused = 0;
  std::string firstError;
  for (const auto& sighting : sightings) {
    (void)statement->reset();  // the last run's error, if any, was taken below
    statement->bind(1, sighting.sourceIp).bind(2, sighting.routerId);
    if (auto done = statement->run(); !done) {
      // Rolled back by SQLite itself: the rest would each commit alone.
      if (!transaction->open()) return std::unexpected(done.error());
      if (refused++ == 0) firstError = done.error().message;
    }
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  if (refused > 0) {
    return fail(std::to_string(refused) + " of " + std::to_string(sightings.size()) +
                " not stored: " + firstError);
  }
  return {};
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
