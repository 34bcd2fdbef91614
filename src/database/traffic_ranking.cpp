#include "database/traffic_ranking.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "common/time_text.h"
#include "database/key_table.h"

namespace tarvo {
namespace {

// ---- the window's parts ----
// Each part gives rows of (key, bytes, raw rows), added to the window or taken out of it. Raw rows
// count when they have a key and a domain, as the totals count them.

// The totals of every key, less the rows stamped at or before the window's start (?1): for a
// window that reaches back to the oldest rows, which the roll-up keeps to a few minutes' worth.
constexpr std::string_view kAllKeys = "SELECT uuid, bytes, rows FROM traffic_keys";
constexpr std::string_view kRawUpToStart =
    "SELECT uuid, COALESCE(bytes, 0), 1 FROM traffic WHERE timestamp <= ?1 AND uuid IS NOT NULL "
    "AND domain IS NOT NULL";

// A short window: the quarters of a day after the one it starts in (?1), the hours after its first
// hour (?1) up to the next quarter (?2), and its first hour.
constexpr std::string_view kQuartersAfter =
    "SELECT uuid, bytes, rows FROM traffic_key_blocks WHERE block > ?1";
constexpr std::string_view kHoursBetween =
    "SELECT uuid, bytes, rows FROM traffic_key_hours WHERE hour > ?1 AND hour < ?2";
// The first hour is read from whichever side of the start has fewer raw rows: the rows after the
// start (?1), or the hour's total less the rows up to the start. So at most half an hour of raw
// rows is read.
constexpr std::string_view kRawAfterStartInItsHour =
    "SELECT uuid, COALESCE(bytes, 0), 1 FROM traffic WHERE timestamp > ?1 AND timestamp < "
    "strftime('%Y-%m-%d %H', substr(?1, 1, 13) || ':00:00', '+1 hour') AND substr(timestamp, 1, "
    "13) = substr(?1, 1, 13) AND uuid IS NOT NULL AND domain IS NOT NULL";
constexpr std::string_view kHourOfStart =
    "SELECT uuid, bytes, rows FROM traffic_key_hours WHERE hour = substr(?1, 1, 13)";
constexpr std::string_view kRawUpToStartInItsHour =
    "SELECT uuid, COALESCE(bytes, 0), 1 FROM traffic WHERE timestamp <= ?1 AND timestamp >= "
    "substr(?1, 1, 13) AND substr(timestamp, 1, 13) = substr(?1, 1, 13) AND uuid IS NOT NULL AND "
    "domain IS NOT NULL";

// Which keys have a users row: one pass over the key column's index, cheaper than looking each
// key of the window up.
constexpr std::string_view kKnownKeys = "SELECT uuid FROM users";
// A listed key's router name.
constexpr std::string_view kRouterOfKey =
    "SELECT r.name FROM users u LEFT JOIN routers r ON r.id = u.router_id WHERE u.uuid = ?1";

// The same windows in SQL alone, for the totals this code cannot add up exactly.
constexpr std::string_view kPerKeyAllButOldest =
    "WITH gone(uuid, bytes, n) AS (SELECT uuid, SUM(COALESCE(bytes, 0)), COUNT(*) FROM traffic "
    "WHERE timestamp <= ?1 AND uuid IS NOT NULL AND domain IS NOT NULL GROUP BY uuid), "
    "per_key(uuid, bytes) AS (SELECT k.uuid, k.bytes - COALESCE(g.bytes, 0) FROM traffic_keys k "
    "LEFT JOIN gone g ON g.uuid = k.uuid WHERE k.rows > COALESCE(g.n, 0)) ";
constexpr std::string_view kPerKeyRecentHours =
    "WITH win(uuid, bytes) AS (SELECT uuid, bytes FROM traffic_key_blocks WHERE block > ?2 "
    "UNION ALL SELECT uuid, bytes FROM traffic_key_hours WHERE hour > substr(?1, 1, 13) AND "
    "hour < ?3 UNION ALL SELECT uuid, COALESCE(bytes, 0) FROM traffic WHERE timestamp > ?1 "
    "AND timestamp < strftime('%Y-%m-%d %H', substr(?1, 1, 13) || ':00:00', '+1 hour') AND "
    "substr(timestamp, 1, 13) = substr(?1, 1, 13) AND uuid IS NOT NULL AND domain IS NOT NULL), "
    "per_key(uuid, bytes) AS (SELECT uuid, SUM(bytes) FROM win GROUP BY uuid) ";
constexpr std::string_view kRankingJoin =
    "SELECT p.uuid, u.uuid IS NOT NULL, r.name, p.bytes FROM per_key p LEFT JOIN users u ON "
    "u.uuid = p.uuid LEFT JOIN routers r ON r.id = u.router_id";

// The quarter of the day (as traffic_key_blocks names it) of a store time, and the first hour
// of the quarter after it ("2025-03-01 18").
std::pair<std::string, std::string> quarterAround(std::string_view since) {
  const auto time = parseStoreTime(since);
  if (!time) return {std::string(since), std::string(since)};  // never: the agent's own text
  const auto start = std::chrono::floor<std::chrono::hours>(*time);
  const auto sixHours = std::chrono::hours(6);
  const auto day = std::chrono::floor<std::chrono::days>(start);
  const auto quarter = (start - day) / sixHours;
  const auto quarterStart = day + quarter * sixHours;
  return {toStoreText(quarterStart).substr(0, 11) + std::to_string(quarter),
          toStoreText(quarterStart + sixHours).substr(0, 13)};
}

// Whether fewer of the start's hour's rows lie after the start than before it.
bool startsLateInItsHour(std::string_view since) {
  return since.size() < 16 || since.substr(14, 2) >= "30";
}

// ---- adding up ----

// A key's bytes and raw rows in the window.
struct KeyWindow {
  std::int64_t bytes = 0;
  std::int64_t rows = 0;
  bool known = false;  // has a users row
};

// The window per key, added up here instead of by SQL's GROUP BY, which sorts every row of the
// window by the key's text. The sums stay SQLite's integers: a key that is not text, a value that
// is not a whole number or a sum that would overflow leave `exact()` false, and the caller asks
// SQL instead.
class WindowTotals {
 public:
  template <typename... Params>
  Result<void> read(Connection& connection, std::string_view sql, int sign,
                    const Params&... params) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 0;
    (statement->bind(++index, params), ...);
    return eachRow(*statement, [&](const Statement& row) { add(row, sign); });
  }

  // Marks the keys that have a users row.
  Result<void> markKnown(Connection& connection) {
    auto statement = connection.prepare(kKnownKeys);
    if (!statement) return std::unexpected(statement.error());
    return eachRow(*statement, [&](const Statement& row) {
      // A key that is not text equals no key of the window, which are all text.
      if (!row.isText(0)) return;
      if (KeyWindow* key = keys_.find(row.columnView(0))) key->known = true;
    });
  }

  bool exact() const { return exact_; }
  KeyTable<KeyWindow>& keys() { return keys_; }

 private:
  void add(const Statement& row, int sign) {
    if (!exact_) return;
    if (!row.isText(0) || !row.isInteger(1)) {
      exact_ = false;
      return;
    }
    KeyWindow& key = keys_.at(row.columnView(0));
    const std::int64_t bytes = row.columnInt(1);
    const std::int64_t rows = row.columnInt(2);
    const bool overflow = sign > 0 ? __builtin_add_overflow(key.bytes, bytes, &key.bytes) ||
                                         __builtin_add_overflow(key.rows, rows, &key.rows)
                                   : __builtin_sub_overflow(key.bytes, bytes, &key.bytes) ||
                                         __builtin_sub_overflow(key.rows, rows, &key.rows);
    if (overflow) exact_ = false;
  }

  KeyTable<KeyWindow> keys_;
  bool exact_ = true;
};

// ---- ranking ----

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

// Reads the window's parts into `totals`.
Result<void> readWindow(Connection& connection, std::string_view since, WindowReading reading,
                        WindowTotals& totals) {
  if (reading == WindowReading::AllButOldest) {
    if (auto read = totals.read(connection, kAllKeys, 1); !read) return read;
    return totals.read(connection, kRawUpToStart, -1, since);
  }
  const auto [quarter, nextQuarterHour] = quarterAround(since);
  const std::string hour(since.substr(0, 13));
  if (auto read = totals.read(connection, kQuartersAfter, 1, std::string_view(quarter)); !read) {
    return read;
  }
  if (auto read = totals.read(connection, kHoursBetween, 1, std::string_view(hour),
                              std::string_view(nextQuarterHour));
      !read) {
    return read;
  }
  if (startsLateInItsHour(since)) return totals.read(connection, kRawAfterStartInItsHour, 1, since);
  if (auto read = totals.read(connection, kHourOfStart, 1, since); !read) return read;
  return totals.read(connection, kRawUpToStartInItsHour, -1, since);
}

// The ranking from the totals added up here; nullopt when they cannot be added up exactly.
Result<std::optional<KeyRanking>> rankFromTotals(Store& store, std::string_view since,
                                                 std::int64_t limit, WindowReading reading) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  // One snapshot for the sums, the keys and their routers.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  WindowTotals totals;
  if (auto read = readWindow(*connection, since, reading, totals); !read) {
    return std::unexpected(read.error());
  }
  if (!totals.exact()) return std::optional<KeyRanking>();
  if (auto marked = totals.markKnown(*connection); !marked) return std::unexpected(marked.error());

  Grouping grouping;
  totals.keys().forEach([&](std::string_view uuid, const KeyWindow& key) {
    // A key whose rows all lie before the window has none left in it.
    if (key.rows > 0) grouping.add(std::string(uuid), key.known, "", key.bytes);
  });
  KeyRanking ranking = grouping.take(limit);
  // Router names only for the keys listed.
  auto router = connection->prepare(kRouterOfKey);
  if (!router) return std::unexpected(router.error());
  for (RankedKey& key : ranking.keys) {
    (void)router->reset();
    router->bind(1, std::string_view(key.uuid));
    auto read = eachRow(*router, [&](const Statement& row) { key.routerName = row.columnText(0); });
    if (!read) return std::unexpected(read.error());
  }
  return std::optional<KeyRanking>(std::move(ranking));
}

// The ranking in SQL alone.
Result<KeyRanking> rankInSql(Store& store, std::string_view since, std::int64_t limit,
                             WindowReading reading) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto statement =
      connection->prepare(std::string(reading == WindowReading::RecentHours ? kPerKeyRecentHours
                                                                            : kPerKeyAllButOldest) +
                          std::string(kRankingJoin));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, since);
  const auto [quarter, nextQuarterHour] = quarterAround(since);
  if (reading == WindowReading::RecentHours) {
    statement->bind(2, std::string_view(quarter)).bind(3, std::string_view(nextQuarterHour));
  }
  Grouping grouping;
  auto read = eachRow(*statement, [&](const Statement& row) {
    grouping.add(row.columnText(0), row.columnInt(1) != 0, row.columnText(2), row.columnInt(3));
  });
  if (!read) return std::unexpected(read.error());
  return grouping.take(limit);
}

}  // namespace

Result<KeyRanking> rankKeysSince(Store& store, std::string_view since, std::int64_t limit,
                                 WindowReading reading) {
  auto ranked = rankFromTotals(store, since, limit, reading);
  if (!ranked) return std::unexpected(ranked.error());
  if (*ranked) return std::move(**ranked);
  return rankInSql(store, since, limit, reading);
}

}  // namespace tarvo
