#include "stats/rollup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/file_io.h"
#include "common/logging.h"

namespace tarvo {
namespace {

// The marker in /tmp is what older agents read and write; the store's record survives reboots.
constexpr std::string_view kCreateResetTable =
    "CREATE TABLE IF NOT EXISTS traffic_reset (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "year_month TEXT NOT NULL)";
constexpr std::string_view kRecordReset =
    "INSERT INTO traffic_reset (id, year_month) VALUES (1, ?) "
    "ON CONFLICT(id) DO UPDATE SET year_month = excluded.year_month";

constexpr std::string_view kFoldQuery =
    "SELECT uuid, SUM(bytes) as total FROM traffic WHERE uuid != '' AND timestamp < ? "
    "GROUP BY uuid";
constexpr std::string_view kFoldUpsert =
    "INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) "
    "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(uuid, year_month) DO UPDATE SET "
    "bytes = traffic_monthly.bytes + ?, updated_at = CURRENT_TIMESTAMP";

enum class Marker { Present, Absent, Unknown };

Marker markerState(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return Marker::Present;
  return errno == ENOENT ? Marker::Absent : Marker::Unknown;
}

// Adds, per key, the rows older than `cutoff` ("" for every row) to `yearMonth`.
Result<void> foldRows(Connection& connection, const std::string& cutoff,
                      const std::string& yearMonth) {
  auto query = connection.prepare(cutoff.empty()
                                      ? "SELECT uuid, SUM(bytes) as total FROM traffic "
                                        "WHERE uuid != '' GROUP BY uuid"
                                      : kFoldQuery);
  if (!query) return std::unexpected(query.error());
  if (!cutoff.empty()) query->bind(1, std::string_view(cutoff));
  auto upsert = connection.prepare(kFoldUpsert);
  if (!upsert) return std::unexpected(upsert.error());
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (query->isNull(0) || query->isNull(1)) continue;
    const std::int64_t total = query->columnInt(1);
    (void)upsert->reset();
    upsert->bind(1, query->columnView(0)).bind(2, std::string_view(yearMonth));
    upsert->bind(3, total).bind(4, total);
    if (auto done = upsert->run(); !done) return done;
  }
  return {};
}

Result<void> runReset(Store& store, const std::string& yearMonth) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  if (auto made = connection->exec(kCreateResetTable); !made) return made;
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // The month that ends keeps its last days; only the new month starts from zero.
  if (auto folded = foldRows(*connection, "", previousYearMonth(yearMonth)); !folded) {
    return folded;
  }
  if (auto emptied = connection->exec("DELETE FROM traffic"); !emptied) return emptied;
  auto clear = connection->prepare("DELETE FROM traffic_monthly WHERE year_month = ?");
  if (!clear) return std::unexpected(clear.error());
  if (auto cleared = clear->bind(1, std::string_view(yearMonth)).run(); !cleared) return cleared;
  auto record = connection->prepare(kRecordReset);
  if (!record) return std::unexpected(record.error());
  if (auto recorded = record->bind(1, std::string_view(yearMonth)).run(); !recorded) {
    return recorded;
  }
  return transaction->commit();
}

void recordResetMonth(Store& store, const std::string& yearMonth) {
  if (!store.exec(kCreateResetTable)) return;
  (void)store.execute(kRecordReset, std::string_view(yearMonth));
}

void writeMarker(const std::string& path, const std::string& yearMonth) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  (void)replaceFileAtomically(path, yearMonth, 0644);
}

}  // namespace

Result<std::optional<std::string>> recordedResetMonth(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  if (auto made = connection->exec(kCreateResetTable); !made) return std::unexpected(made.error());
  auto query = connection->prepare("SELECT year_month FROM traffic_reset WHERE id = 1");
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || query->isNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(query->columnText(0));
}

bool resetMonthIfDue(Agent& agent, const std::string& yearMonth) {
  const std::string markerPath = agent.paths.resetMarkerPrefix + yearMonth;
  const Marker marker = markerState(markerPath);
  auto recorded = recordedResetMonth(*agent.store);
  // A record of a later month means the clock went back: that month's reset has run too.
  const bool storeDone = recorded && *recorded && **recorded >= yearMonth;
  if (marker == Marker::Present && recorded && !storeDone) {
    // Reset by an agent that kept only the marker: remember it past the next reboot.
    recordResetMonth(*agent.store, yearMonth);
  }
  // A marker that cannot be looked at counts as done, and so does a store that cannot answer:
  // a wrong reset wipes counts, a missed one only delays the new month's start.
  if (marker != Marker::Absent || storeDone || !recorded) return false;

  (void)runReset(*agent.store, yearMonth);
  // Written even when the reset failed, so that a failing store is not reset again and again.
  writeMarker(markerPath, yearMonth);
  logLine("Traffic reset for new month: " + yearMonth);
  return true;
}

Result<void> foldOldTraffic(Store& store, const std::string& cutoff,
                            const std::string& yearMonth) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // One cutoff for both statements, and no reader sees the bytes in both tables.
  if (auto folded = foldRows(*connection, cutoff, yearMonth); !folded) return folded;
  auto prune = connection->prepare("DELETE FROM traffic WHERE timestamp < ?");
  if (!prune) return std::unexpected(prune.error());
  if (auto pruned = prune->bind(1, std::string_view(cutoff)).run(); !pruned) return pruned;
  return transaction->commit();
}

void updateDomainStats(Store& store, const std::string& cutoff) {
  auto connection = store.acquire();
  if (!connection) return;
  auto query = connection->prepare(
      "SELECT domain, SUM(bytes) as total FROM traffic WHERE timestamp > ? GROUP BY domain "
      "ORDER BY total DESC LIMIT 100");
  if (!query) return;
  query->bind(1, std::string_view(cutoff));
  std::vector<std::pair<std::string, std::int64_t>> totals;
  for (;;) {
    auto row = query->step();
    if (!row) return;
    if (!*row) break;
    if (query->isNull(0) || query->isNull(1)) continue;
    totals.emplace_back(query->columnText(0), query->columnInt(1));
  }
  if (!connection->exec("CREATE TABLE IF NOT EXISTS domain_stats (domain TEXT PRIMARY KEY, "
                        "total_bytes INTEGER, last_updated DATETIME DEFAULT CURRENT_TIMESTAMP)")) {
    return;
  }
  auto insert = connection->prepare(
      "INSERT OR REPLACE INTO domain_stats (domain, total_bytes, last_updated) "
      "VALUES (?, ?, CURRENT_TIMESTAMP)");
  if (!insert) return;
  for (const auto& [domain, total] : totals) {
    (void)insert->reset();
    (void)insert->bind(1, std::string_view(domain)).bind(2, total).run();
  }
}

void aggregateStats(Agent& agent, TimePoint now) {
  const std::string yearMonth = localYearMonth(now);
  resetMonthIfDue(agent, yearMonth);
  const std::string cutoff = toStoreText(now - kFoldAge);
  (void)foldOldTraffic(*agent.store, cutoff, yearMonth);
  (void)agent.store->execute(
      "DELETE FROM traffic_monthly WHERE year_month < strftime('%Y-%m', ?, '-12 months')",
      toStoreText(now));
  updateDomainStats(*agent.store, cutoff);
}

}  // namespace tarvo
