#include "database/traffic_rollup.h"

#include <mutex>

#include "database/traffic_stats.h"
#include "database/traffic_summary.h"

namespace tarvo {
namespace {

// The marker in /tmp is what older agents read and write; the store's record survives reboots.
constexpr std::string_view kCreateResetTable =
    "CREATE TABLE IF NOT EXISTS traffic_reset (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "year_month TEXT NOT NULL)";
constexpr std::string_view kRecordReset =
    "INSERT INTO traffic_reset (id, year_month) VALUES (1, ?) "
    "ON CONFLICT(id) DO UPDATE SET year_month = excluded.year_month";

// A reset's batch that leaves rows of the ended months: counted on the month's progress row (one
// of an older month, from a reset that a long stop cut short, starts again).
constexpr std::string_view kNoteResetProgress =
    "INSERT INTO traffic_reset_progress (id, year_month, moved_rows, batches) VALUES (1, ?1, ?2, 1) "
    "ON CONFLICT(id) DO UPDATE SET "
    "moved_rows = CASE WHEN year_month = ?1 THEN moved_rows + ?2 ELSE ?2 END, "
    "batches = CASE WHEN year_month = ?1 THEN batches + 1 ELSE 1 END, "
    "started_at = CASE WHEN year_month = ?1 THEN started_at ELSE CURRENT_TIMESTAMP END, "
    "year_month = ?1, updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view kFoldUpsert =
    "INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) "
    "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(uuid, year_month) DO UPDATE SET "
    "bytes = traffic_monthly.bytes + ?, updated_at = CURRENT_TIMESTAMP";

// Runs `query` (its rows: uuid, month, total) and adds each total to that key's month.
Result<void> foldRows(Connection& connection, Statement& query) {
  auto upsert = connection.prepare(kFoldUpsert);
  if (!upsert) return std::unexpected(upsert.error());
  Result<void> failed;
  auto done = eachRow(query, [&](const Statement& row) {
    if (!failed || row.isNull(0) || row.isNull(2)) return;
    const std::int64_t total = row.columnInt(2);
    upsert->bind(1, row.columnView(0)).bind(2, row.columnView(1));
    upsert->bind(3, total).bind(4, total);
    failed = upsert->run();
  });
  if (!done) return done;
  return failed;
}

}  // namespace

Result<ResetOutcome> resetTrafficMonth(Store& store, std::string_view monthStart,
                                       std::string_view newMonth, std::string_view endingMonth,
                                       const FoldOptions& options) {
  if (auto made = store.exec(kCreateResetTable); !made) return std::unexpected(made.error());
  for (;;) {
    std::lock_guard turn(store.batchedWrites());  // this batch and its pause
    bool last = false;
    {
      auto connection = store.acquire();
      if (!connection) return std::unexpected(connection.error());
      UnmappedReads unmapped(*connection);  // the month's rows are read once, not kept resident
      auto transaction = Transaction::begin(*connection);
      if (!transaction) return std::unexpected(transaction.error());
      // The oldest first, as the fold takes them: the totals' newest times stay right.
      auto rows = gatherTrafficBefore(*connection, monthStart, options.batchRows);
      if (!rows) return std::unexpected(rows.error());
      last = options.batchRows <= 0 || *rows < options.batchRows;
      if (*rows > 0) {
        // Each byte goes to the month it was stamped in: after a long stop that may be an older
        // one.
        auto query = connection->prepare(
            "SELECT uuid, COALESCE(strftime('%Y-%m', time, 'localtime'), ?), SUM(bytes) "
            "FROM temp.traffic_doomed WHERE uuid != '' GROUP BY 1, 2");
        if (!query) return std::unexpected(query.error());
        query->bind(1, endingMonth);
        if (auto folded = foldRows(*connection, *query); !folded) {
          return std::unexpected(folded.error());
        }
        if (auto pruned = deleteGatheredTraffic(*connection); !pruned) {
          return std::unexpected(pruned.error());
        }
      }
      // The batch and what it says of the reset commit together: a restart at any point goes on
      // from the rows that are left, and the month counts as reset only once none is.
      auto noted = connection->prepare(last ? kRecordReset : kNoteResetProgress);
      if (!noted) return std::unexpected(noted.error());
      noted->bind(1, newMonth);
      if (!last) noted->bind(2, *rows);
      if (auto done = noted->run(); !done) return std::unexpected(done.error());
      if (last) {
        if (auto done = connection->exec("DELETE FROM traffic_reset_progress"); !done) {
          return std::unexpected(done.error());
        }
      }
      if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(committed.error());
      }
    }
    if (last) return ResetOutcome::Done;
    // The pause is the other writers' turn; what a stop leaves waits for the next roll-up.
    if (options.pause && !options.pause()) return ResetOutcome::Stopped;
  }
}

Result<std::optional<std::string>> recordedResetMonth(Store& store) {
  if (auto made = store.exec(kCreateResetTable); !made) return std::unexpected(made.error());
  std::optional<std::string> month;
  auto read = store.forEachRow("SELECT year_month FROM traffic_reset WHERE id = 1",
                               [&month](const Statement& row) {
                                 if (!row.isNull(0)) month = row.columnText(0);
                               });
  if (!read) return std::unexpected(read.error());
  return month;
}

Result<void> recordResetMonth(Store& store, std::string_view yearMonth) {
  if (auto made = store.exec(kCreateResetTable); !made) return made;
  return store.execute(kRecordReset, yearMonth);
}

Result<void> foldOldTraffic(Store& store, std::string_view cutoff, std::string_view yearMonth,
                            const FoldOptions& options) {
  for (;;) {
    std::lock_guard turn(store.batchedWrites());  // this batch and its pause
    std::int64_t gathered = 0;
    {
      auto connection = store.acquire();
      if (!connection) return std::unexpected(connection.error());
      auto transaction = Transaction::begin(*connection);
      if (!transaction) return std::unexpected(transaction.error());
      // One cutoff for the sums and the delete, and no reader sees the bytes in both tables.
      auto rows = gatherTrafficBefore(*connection, cutoff, options.batchRows);
      if (!rows) return std::unexpected(rows.error());
      gathered = *rows;
      if (gathered == 0) return {};
      auto query = connection->prepare(
          "SELECT uuid, ?, SUM(bytes) as total FROM temp.traffic_doomed WHERE uuid != '' "
          "GROUP BY uuid");
      if (!query) return std::unexpected(query.error());
      query->bind(1, yearMonth);
      if (auto folded = foldRows(*connection, *query); !folded) return folded;
      if (auto pruned = deleteGatheredTraffic(*connection); !pruned) {
        return std::unexpected(pruned.error());
      }
      if (auto committed = transaction->commit(); !committed) return committed;
    }
    // A backlog (after a long stop) goes in batches, each its own transaction, with a pause for
    // the writers that waited; what a stop leaves waits for the next roll-up.
    if (options.batchRows <= 0 || gathered < options.batchRows) return {};
    if (options.pause && !options.pause()) return {};
  }
}

Result<void> pruneOldMonths(Store& store, std::string_view now) {
  return store.execute(
      "DELETE FROM traffic_monthly WHERE year_month < strftime('%Y-%m', ?, '-12 months')", now);
}

Result<DomainTotals> busiestDomains(Store& store, std::string_view cutoff) {
  return busiestDomainsSince(store, cutoff, 100);
}

Result<void> saveDomainStats(Store& store, const DomainTotals& totals) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  if (auto made = connection->exec(
          "CREATE TABLE IF NOT EXISTS domain_stats (domain TEXT PRIMARY KEY, total_bytes INTEGER, "
          "last_updated DATETIME DEFAULT CURRENT_TIMESTAMP)");
      !made) {
    return made;
  }
  auto insert = connection->prepare(
      "INSERT OR REPLACE INTO domain_stats (domain, total_bytes, last_updated) "
      "VALUES (?, ?, CURRENT_TIMESTAMP)");
  if (!insert) return std::unexpected(insert.error());
  // Each row on its own, as before: one that fails leaves the others written.
  Result<void> result;
  for (const auto& [domain, total] : totals) {
    (void)insert->reset();  // re-arms it after a failed row; that row's error is kept below
    if (auto done = insert->bind(1, std::string_view(domain)).bind(2, total).run(); !done) {
      result = done;
    }
  }
  return result;
}

}  // namespace tarvo
