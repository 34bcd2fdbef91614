// Deleting old raw traffic rows and taking them out of the totals.
#include "database/traffic_summary.h"

#include <array>
#include <string>
#include <vector>

#include "database/traffic_summary_sql.h"

namespace tarvo {
namespace {

using summary_sql::blockOf;
using summary_sql::concat;
using summary_sql::hourOf;

// The rows to delete, with what the totals, the fold and the month's reset need of each, gathered
// once; `bytes` as stored (NULL included), as the fold's sums read it, and `time` as stored, for
// the local month the reset credits.
constexpr std::string_view kDoomedTable =
    "CREATE TEMP TABLE IF NOT EXISTS traffic_doomed (id INTEGER PRIMARY KEY, uuid TEXT, "
    "domain TEXT, bytes INTEGER, requests INTEGER, hour TEXT, block TEXT, counted INTEGER, "
    "time TEXT); DELETE FROM temp.traffic_doomed;";

// One total table: its name, the columns that key it, and whether it counts requests.
struct TotalTable {
  std::string_view name;
  std::vector<std::string_view> keys;
  bool requests;
};

// Takes the gathered rows out of one table; the statement returns each changed total's key and
// the raw rows it has left.
std::string takeOut(const TotalTable& table) {
  std::string keys, match;
  for (std::string_view key : table.keys) {
    if (!keys.empty()) keys += ", ", match += " AND ";
    keys += key;
    match += concat({"s.", key, " = d.", key});
  }
  const std::string requests = table.requests ? ", requests = s.requests - d.q" : "";
  const std::string summed = table.requests ? ", SUM(requests) AS q" : "";
  return concat({"UPDATE ", table.name, " AS s SET bytes = s.bytes - d.b", requests,
                 ", rows = s.rows - d.n FROM (SELECT ", keys, ", COALESCE(SUM(bytes), 0) AS b",
                 summed, ", COUNT(*) AS n FROM temp.traffic_doomed WHERE counted GROUP BY ", keys,
                 ") AS d WHERE ", match, " RETURNING ", keys, ", rows"});
}

// Drops the totals that have no row left. Only these are looked up again: most totals of the
// oldest rows still have newer ones.
std::string dropEmptied(const TotalTable& table) {
  std::string match;
  for (std::size_t i = 0; i < table.keys.size(); ++i) {
    if (!match.empty()) match += " AND ";
    match += concat({table.keys[i], " = ?", std::to_string(i + 1)});
  }
  return concat({"DELETE FROM ", table.name, " WHERE ", match});
}

Result<void> takeOutOf(Connection& connection, const TotalTable& table) {
  auto update = connection.prepare(takeOut(table));
  if (!update) return std::unexpected(update.error());
  const int keyCount = static_cast<int>(table.keys.size());
  std::vector<std::array<std::string, 2>> emptied;
  auto changed = eachRow(*update, [&](const Statement& row) {
    if (row.columnInt(keyCount) > 0) return;
    auto& keys = emptied.emplace_back();
    for (int i = 0; i < keyCount; ++i) keys[i] = row.columnText(i);
  });
  if (!changed) return changed;
  if (emptied.empty()) return {};
  auto drop = connection.prepare(dropEmptied(table));
  if (!drop) return std::unexpected(drop.error());
  for (const auto& keys : emptied) {
    (void)drop->reset();
    for (int i = 0; i < keyCount; ++i) drop->bind(i + 1, std::string_view(keys[i]));
    if (auto done = drop->run(); !done) return done;
  }
  return {};
}

const std::vector<TotalTable>& totalTables() {
  static const std::vector<TotalTable> tables = {
      {"traffic_keys", {"uuid"}, false},
      {"traffic_key_domains", {"uuid", "domain"}, true},
      {"traffic_domains", {"domain"}, false},
      {"traffic_key_hours", {"hour", "uuid"}, false},
      {"traffic_key_blocks", {"block", "uuid"}, false},
  };
  return tables;
}

}  // namespace

Result<std::int64_t> gatherTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit) {
  if (auto made = connection.exec(kDoomedTable); !made) return std::unexpected(made.error());
  auto gather = connection.prepare(concat(
      {"INSERT INTO temp.traffic_doomed (id, uuid, domain, bytes, requests, hour, block, counted, "
       "time) SELECT id, uuid, domain, bytes, row_count, ",
       hourOf("timestamp"), ", ", blockOf("timestamp"),
       ", uuid IS NOT NULL AND domain IS NOT NULL, timestamp FROM traffic WHERE timestamp < ?1 "
       "ORDER BY timestamp LIMIT ?2"}));
  if (!gather) return std::unexpected(gather.error());
  gather->bind(1, cutoff).bind(2, limit > 0 ? limit : std::int64_t{-1});
  if (auto done = gather->run(); !done) return std::unexpected(done.error());
  return Store::changes(connection);
}

Result<std::int64_t> deleteGatheredTraffic(Connection& connection) {
  auto deferred = DeferredSummaries::begin(connection);
  if (!deferred) return std::unexpected(deferred.error());
  for (const TotalTable& table : totalTables()) {
    if (auto done = takeOutOf(connection, table); !done) return std::unexpected(done.error());
  }
  if (auto done = connection.exec(
          "DELETE FROM traffic WHERE id IN (SELECT id FROM temp.traffic_doomed)");
      !done) {
    return std::unexpected(done.error());
  }
  const std::int64_t deleted = Store::changes(connection);
  if (auto ended = deferred->end(); !ended) return std::unexpected(ended.error());
  (void)connection.exec("DELETE FROM temp.traffic_doomed");  // only frees the temporary pages
  return deleted;
}

Result<std::int64_t> deleteTrafficBefore(Connection& connection, std::string_view cutoff,
                                         std::int64_t limit) {
  auto gathered = gatherTrafficBefore(connection, cutoff, limit);
  if (!gathered) return std::unexpected(gathered.error());
  if (*gathered == 0) return 0;
  return deleteGatheredTraffic(connection);
}

}  // namespace tarvo
