#include "database/traffic_stats.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "common/time_text.h"
#include "database/traffic_summary.h"

namespace tarvo {
namespace {

// The rows a window leaves out, per key: the oldest ones, stamped at or before its start.
constexpr std::string_view kPerKeyAllButOldest =
    "WITH gone(uuid, bytes, n) AS (SELECT uuid, SUM(COALESCE(bytes, 0)), COUNT(*) FROM traffic "
    "WHERE timestamp <= ?1 AND uuid IS NOT NULL AND domain IS NOT NULL GROUP BY uuid), "
    "per_key(uuid, bytes) AS (SELECT k.uuid, k.bytes - COALESCE(g.bytes, 0) FROM traffic_keys k "
    "LEFT JOIN gone g ON g.uuid = k.uuid WHERE k.rows > COALESCE(g.n, 0)) ";

// The quarters of a day after the one the window starts in (?2), the hours after the window's
// first hour up to the next quarter (?3), and the raw rows of that first hour after the start.
constexpr std::string_view kPerKeyRecentHours =
    "WITH win(uuid, bytes) AS (SELECT uuid, bytes FROM traffic_key_blocks WHERE block > ?2 "
    "UNION ALL SELECT uuid, bytes FROM traffic_key_hours WHERE hour > substr(?1, 1, 13) AND "
    "hour < ?3 UNION ALL SELECT uuid, COALESCE(bytes, 0) FROM traffic WHERE timestamp > ?1 "
    "AND timestamp < strftime('%Y-%m-%d %H', substr(?1, 1, 13) || ':00:00', '+1 hour') AND "
    "substr(timestamp, 1, 13) = substr(?1, 1, 13) AND uuid IS NOT NULL AND domain IS NOT NULL), "
    "per_key(uuid, bytes) AS (SELECT uuid, SUM(bytes) FROM win GROUP BY uuid) ";

// The quarter of the day (as traffic_key_blocks names it) of a store time, and the first hour
// of the quarter after it ("2025-03-01 18").
std::pair<std::string, std::string> quarterAround(std::string_view since) {
  const auto time = parseStoreTime(since);
  if (!time) return {std::string(since), std::string(since)};  // never: the agent's own text
  const auto start = std::chrono::floor<std::chrono::hours>(*time);
  const auto sixHours = std::chrono::hours(6);
  const auto quarterStart = std::chrono::floor<std::chrono::days>(start) +
                            (start - std::chrono::floor<std::chrono::days>(start)) / sixHours * sixHours;
  const std::string text = toStoreText(quarterStart);
  const auto quarter = (start - std::chrono::floor<std::chrono::days>(start)) / sixHours;
  return {text.substr(0, 11) + std::to_string(quarter),
          toStoreText(quarterStart + sixHours).substr(0, 13)};
}

constexpr std::string_view kRankingJoin =
    "SELECT p.uuid, u.uuid IS NOT NULL, r.name, p.bytes FROM per_key p LEFT JOIN users u ON "
    "u.uuid = p.uuid LEFT JOIN routers r ON r.id = u.router_id";

std::optional<std::int64_t> integerAt(const Statement& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.columnInt(column);
}

// A total that is a whole number. Only a hand-written row with a fraction of a byte makes one
// that is not; such a total is left out, as the plain sums' readers leave it out.
std::optional<std::int64_t> wholeAt(const Statement& row, int column) {
  auto value = integerAt(row, column);
  if (!value || row.columnDouble(column) != static_cast<double>(*value)) return std::nullopt;
  return value;
}

// A query on a lease whose reads skip the memory map: an answer should not leave the pages it
// read in the agent's resident memory.
template <typename OnRow, typename... Params>
Result<void> readRows(Store& store, std::string_view sql, OnRow&& onRow, const Params&... params) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  int index = 0;
  (statement->bind(++index, params), ...);
  return eachRow(*statement, onRow);
}

}  // namespace

Result<void> requireTrafficTotals(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto ready = trafficSummariesReady(*connection);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    return fail("traffic totals are not built yet; the agent builds them at its next start",
                ErrorKind::Unavailable);
  }
  return {};
}

Result<std::vector<DomainUsage>> keyDomainsSince(Store& store, std::string_view uuid,
                                                 std::string_view since, bool letteredOnly) {
  std::string sql =
      "WITH gone(domain, bytes, requests, n) AS (SELECT domain, SUM(COALESCE(bytes, 0)), "
      "SUM(row_count), COUNT(*) FROM traffic WHERE timestamp <= ?2 AND uuid = ?1 AND domain IS "
      "NOT NULL GROUP BY domain) SELECT d.domain, d.bytes - COALESCE(g.bytes, 0) AS total, "
      "d.requests - COALESCE(g.requests, 0), d.last_seen FROM traffic_key_domains d LEFT JOIN "
      "gone g ON g.domain = d.domain WHERE d.uuid = ?1 AND d.rows > COALESCE(g.n, 0)";
  if (letteredOnly) sql += " AND d.domain != '' AND d.domain GLOB '*[a-zA-Z]*'";
  sql += " ORDER BY total DESC, d.domain";
  std::vector<DomainUsage> usage;
  auto read = readRows(store, 
      sql,
      [&usage](const Statement& row) {
        auto bytes = wholeAt(row, 1);
        if (bytes) usage.push_back({row.columnText(0), *bytes, row.columnInt(2), row.columnText(3)});
      },
      uuid, since);
  if (!read) return std::unexpected(read.error());
  return usage;
}

Result<KeyTotal> keyTotal(Store& store, std::string_view uuid) {
  KeyTotal total;
  auto read = readRows(store, 
      "SELECT bytes, last_seen FROM traffic_keys WHERE uuid = ?",
      [&total](const Statement& row) {
        total.bytes = wholeAt(row, 0).value_or(0);
        total.lastSeen = row.columnText(1);
      },
      uuid);
  if (!read) return std::unexpected(read.error());
  return total;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> keyTopDomains(Store& store,
                                                                        std::string_view uuid,
                                                                        std::int64_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> domains;
  auto read = readRows(store, 
      "SELECT domain, bytes FROM traffic_key_domains WHERE uuid = ? ORDER BY bytes DESC, domain "
      "LIMIT ?",
      [&domains](const Statement& row) {
        if (auto bytes = wholeAt(row, 1)) domains.emplace_back(row.columnText(0), *bytes);
      },
      uuid, limit);
  if (!read) return std::unexpected(read.error());
  return domains;
}

namespace {

// The first column of the first row: NULL, no row or a fraction give 0.
template <typename... Params>
Result<std::int64_t> wholeOrZero(Store& store, std::string_view sql, const Params&... params) {
  std::int64_t value = 0;
  bool seen = false;
  auto read = readRows(store, 
      sql,
      [&](const Statement& row) {
        if (seen) return;
        seen = true;
        auto whole = integerAt(row, 0);
        if (whole && row.columnDouble(0) == static_cast<double>(*whole)) value = *whole;
      },
      params...);
  if (!read) return std::unexpected(read.error());
  return value;
}

}  // namespace

Result<std::int64_t> monthlyBytes(Store& store, std::string_view uuid, std::string_view yearMonth) {
  return wholeOrZero(store,
                     "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE year_month = ?2 AND "
                     "uuid = ?1",
                     uuid, yearMonth);
}

Result<std::int64_t> monthBytes(Store& store, std::string_view yearMonth) {
  return wholeOrZero(store,
                     "SELECT COALESCE(SUM(bytes), 0) FROM traffic_monthly WHERE year_month = ?",
                     yearMonth);
}

Result<std::int64_t> allTrafficBytes(Store& store) {
  std::int64_t total = 0;
  auto read = readRows(store, "SELECT COALESCE(SUM(bytes), 0) FROM traffic_keys",
                       [&total](const Statement& row) { total = row.columnInt(0); });
  if (!read) return std::unexpected(read.error());
  return total;
}

Result<std::int64_t> keysWithTraffic(Store& store, std::string_view yearMonth) {
  std::int64_t count = 0;
  auto read = readRows(store, 
      "SELECT COUNT(DISTINCT uuid) FROM (SELECT uuid FROM traffic_monthly WHERE year_month = ? "
      "UNION SELECT uuid FROM traffic_keys WHERE uuid != '')",
      [&count](const Statement& row) { count = row.columnInt(0); }, yearMonth);
  if (!read) return std::unexpected(read.error());
  return count;
}

Result<std::map<std::string, std::int64_t>> monthTotals(Store& store, std::string_view yearMonth) {
  std::map<std::string, std::int64_t> totals;
  auto read = readRows(store, 
      "SELECT uuid, SUM(bytes) FROM (SELECT uuid, bytes FROM traffic_monthly WHERE year_month = ? "
      "UNION ALL SELECT uuid, bytes FROM traffic_keys WHERE uuid != '') GROUP BY uuid",
      [&totals](const Statement& row) {
        // A monthly row written by hand may hold NULL or a fraction: such a key is left out.
        auto total = integerAt(row, 1);
        if (row.isNull(0) || !total || row.columnDouble(1) != static_cast<double>(*total)) return;
        totals.insert_or_assign(row.columnText(0), *total);
      },
      yearMonth);
  if (!read) return std::unexpected(read.error());
  return totals;
}

namespace {

// One ranked group: a key, or all keys without a users row together.
struct Group {
  std::optional<std::string> uuid;  // nullopt: the keys without a users row
  std::string routerName;
  std::int64_t bytes = 0;
};

// Collects the window's keys into groups: a key with a users row is its own group, the others
// share one.
class Grouping {
 public:
  void add(std::string uuid, bool known, std::string routerName, std::int64_t bytes) {
    ranking_.totalBytes += bytes;
    if (known) {
      groups_.push_back({std::move(uuid), std::move(routerName), bytes});
      return;
    }
    if (!unknown_) {
      unknown_ = groups_.size();
      groups_.push_back({std::nullopt, "", 0});
    }
    groups_[*unknown_].bytes += bytes;
  }

  KeyRanking take(std::int64_t limit) {
    // Most bytes first; among equals the keyless group (NULL) first, then by key.
    auto before = [](const Group& a, const Group& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.uuid < b.uuid;  // nullopt orders first
    };
    const auto kept = static_cast<std::size_t>(
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(groups_.size())));
    std::partial_sort(groups_.begin(), groups_.begin() + static_cast<std::ptrdiff_t>(kept),
                      groups_.end(), before);
    for (std::size_t i = 0; i < kept; ++i) {
      if (!groups_[i].uuid) continue;
      ranking_.keys.push_back(
          {std::move(*groups_[i].uuid), std::move(groups_[i].routerName), groups_[i].bytes});
    }
    return std::move(ranking_);
  }

 private:
  std::vector<Group> groups_;
  std::optional<std::size_t> unknown_;
  KeyRanking ranking_;
};

// The short window's rows per key: quarter-days, hours and the first hour's raw rows.
constexpr std::string_view kRecentHoursRows =
    "SELECT uuid, bytes FROM traffic_key_blocks WHERE block > ?2 UNION ALL SELECT uuid, bytes "
    "FROM traffic_key_hours WHERE hour > substr(?1, 1, 13) AND hour < ?3 UNION ALL SELECT uuid, "
    "COALESCE(bytes, 0) FROM traffic WHERE timestamp > ?1 AND timestamp < strftime('%Y-%m-%d %H', "
    "substr(?1, 1, 13) || ':00:00', '+1 hour') AND substr(timestamp, 1, 13) = substr(?1, 1, 13) "
    "AND uuid IS NOT NULL AND domain IS NOT NULL";

// Every key with traffic, whether it has a users row, and its router's name.
constexpr std::string_view kKeysAndRouters =
    "SELECT k.uuid, u.uuid IS NOT NULL, r.name FROM traffic_keys k LEFT JOIN users u ON u.uuid = "
    "k.uuid LEFT JOIN routers r ON r.id = u.router_id";
constexpr std::string_view kKeyAndRouter =
    "SELECT u.uuid IS NOT NULL, r.name FROM (SELECT ?1 AS uuid) k LEFT JOIN users u ON u.uuid = "
    "k.uuid LEFT JOIN routers r ON r.id = u.router_id";

// The short window added up here instead of by SQL's GROUP BY, which sorts every row of the
// window (some 70,000 on a busy node's day) by the key's text; a hash map takes a third of the
// time. The sums stay SQLite's: a value that is not a whole number, or a sum that would overflow,
// gives nullopt, and the caller reads the window with SQL's sums as before.
Result<std::optional<KeyRanking>> rankRecentHours(Store& store, std::string_view since,
                                                  std::int64_t limit) {
  const auto [quarter, nextQuarterHour] = quarterAround(since);
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  // One snapshot for the sums and the keys' rows.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  auto rows = connection->prepare(kRecentHoursRows);
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, since).bind(2, std::string_view(quarter));
  rows->bind(3, std::string_view(nextQuarterHour));
  std::unordered_map<std::string, std::int64_t> perKey;
  bool exact = true;
  auto summed = eachRow(*rows, [&](const Statement& row) {
    if (!exact) return;
    if (!row.isInteger(1)) {
      exact = false;
      return;
    }
    auto [entry, added] = perKey.try_emplace(std::string(row.columnView(0)), 0);
    if (__builtin_add_overflow(entry->second, row.columnInt(1), &entry->second)) exact = false;
  });
  if (!summed) return std::unexpected(summed.error());
  if (!exact) return std::optional<KeyRanking>();

  Grouping grouping;
  auto keys = connection->prepare(kKeysAndRouters);
  if (!keys) return std::unexpected(keys.error());
  auto joined = eachRow(*keys, [&](const Statement& row) {
    auto found = perKey.find(std::string(row.columnView(0)));
    if (found == perKey.end()) return;
    grouping.add(std::move(found->first), row.columnInt(1) != 0, row.columnText(2), found->second);
    perKey.erase(found);
  });
  if (!joined) return std::unexpected(joined.error());
  // Keys the totals of every key do not list: none while the totals are whole.
  if (perKey.empty()) return std::optional<KeyRanking>(grouping.take(limit));
  auto key = connection->prepare(kKeyAndRouter);
  if (!key) return std::unexpected(key.error());
  for (auto& [uuid, bytes] : perKey) {
    (void)key->reset();
    key->bind(1, std::string_view(uuid));
    bool known = false;
    std::string routerName;
    auto read = eachRow(*key, [&](const Statement& row) {
      known = row.columnInt(0) != 0;
      routerName = row.columnText(1);
    });
    if (!read) return std::unexpected(read.error());
    grouping.add(uuid, known, std::move(routerName), bytes);
  }
  return std::optional<KeyRanking>(grouping.take(limit));
}

}  // namespace

Result<KeyRanking> rankKeysSince(Store& store, std::string_view since, std::int64_t limit,
                                 WindowReading reading) {
  if (reading == WindowReading::RecentHours) {
    auto ranked = rankRecentHours(store, since, limit);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) return std::move(**ranked);
  }
  const std::string sql(std::string(reading == WindowReading::RecentHours ? kPerKeyRecentHours
                                                                           : kPerKeyAllButOldest) +
                        std::string(kRankingJoin));
  const auto [quarter, nextQuarterHour] = quarterAround(since);
  Grouping grouping;
  auto onRow = [&](const Statement& row) {
    grouping.add(row.columnText(0), row.columnInt(1) != 0, row.columnText(2), row.columnInt(3));
  };
  auto read = reading == WindowReading::RecentHours
                  ? readRows(store, sql, onRow, since, std::string_view(quarter),
                             std::string_view(nextQuarterHour))
                  : readRows(store, sql, onRow, since);
  if (!read) return std::unexpected(read.error());
  return grouping.take(limit);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> busiestDomainsSince(
    Store& store, std::string_view since, std::int64_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> domains;
  auto read = readRows(store, 
      "WITH gone(domain, bytes, n) AS (SELECT domain, SUM(COALESCE(bytes, 0)), COUNT(*) FROM "
      "traffic WHERE timestamp <= ?1 AND uuid IS NOT NULL AND domain IS NOT NULL GROUP BY domain) "
      "SELECT d.domain, d.bytes - COALESCE(g.bytes, 0) AS total FROM traffic_domains d LEFT JOIN "
      "gone g ON g.domain = d.domain WHERE d.rows > COALESCE(g.n, 0) ORDER BY total DESC, "
      "d.domain LIMIT ?2",
      [&domains](const Statement& row) {
        if (auto bytes = wholeAt(row, 1)) domains.emplace_back(row.columnText(0), *bytes);
      },
      since, limit);
  if (!read) return std::unexpected(read.error());
  return domains;
}

}  // namespace tarvo
