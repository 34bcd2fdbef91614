#include "database/traffic_stats.h"

#include <algorithm>
#include <optional>

#include "common/time_text.h"
#include "database/traffic_summary.h"

namespace tarvo {
namespace {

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
  // The keys with rows, plus the month's other keys: the union's distinct count without sorting
  // both lists.
  std::int64_t count = 0;
  auto read = readRows(
      store,
      "SELECT (SELECT COUNT(*) FROM traffic_keys WHERE uuid != '') + (SELECT COUNT(DISTINCT uuid) "
      "FROM traffic_monthly m WHERE year_month = ?1 AND NOT EXISTS (SELECT 1 FROM traffic_keys k "
      "WHERE k.uuid = m.uuid AND k.uuid != ''))",
      [&count](const Statement& row) { count = row.columnInt(0); }, yearMonth);
  if (!read) return std::unexpected(read.error());
  return count;
}

namespace {

using KeyBytes = std::vector<std::pair<std::string, std::int64_t>>;

// Adds a column to a sum as SQL's SUM does (NULL adds nothing; nullopt: no value yet). False when
// only SQL can say: a fraction, or an overflow, which SQL reports as an error.
bool addToSum(std::optional<std::int64_t>& sum, std::optional<std::int64_t> value) {
  if (!value) return true;
  if (!sum) {
    sum = value;
    return true;
  }
  return !__builtin_add_overflow(*sum, *value, &*sum);
}
bool addToSum(std::optional<std::int64_t>& sum, const Statement& row, int column) {
  if (row.isNull(column)) return true;
  return row.isInteger(column) && addToSum(sum, row.columnInt(column));
}

// The month's rows and every key's totals merged here in key order, instead of SQL's GROUP BY,
// which sorts both tables' rows. nullopt when a key that is not text or a value that needs SQL's
// own arithmetic is met.
Result<std::optional<KeyBytes>> mergeMonthTotals(Store& store, std::string_view yearMonth) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto transaction = Transaction::begin(*connection);  // one snapshot for both tables
  if (!transaction) return std::unexpected(transaction.error());

  std::vector<std::pair<std::string, std::optional<std::int64_t>>> month;
  bool exact = true;
  auto monthRows =
      connection->prepare("SELECT uuid, bytes FROM traffic_monthly WHERE year_month = ?");
  if (!monthRows) return std::unexpected(monthRows.error());
  monthRows->bind(1, yearMonth);
  auto readMonth = eachRow(*monthRows, [&](const Statement& row) {
    if (!exact || row.isNull(0)) return;  // a NULL key's group is left out
    std::optional<std::int64_t> bytes;
    exact = row.isText(0) && addToSum(bytes, row, 1);
    month.emplace_back(row.columnText(0), bytes);
  });
  if (!readMonth) return std::unexpected(readMonth.error());
  if (!exact) return std::optional<KeyBytes>();
  std::ranges::sort(month, {}, [](const auto& entry) -> const std::string& { return entry.first; });

  KeyBytes totals;
  totals.reserve(month.size());
  auto next = month.begin();
  // The month's figure of the key at `next`, its repeats added up; `next` moves past them.
  auto takeMonthKey = [&](std::string& uuid) {
    uuid = std::move(next->first);
    std::optional<std::int64_t> sum = next->second;
    for (++next; next != month.end() && next->first == uuid; ++next) {
      exact = exact && addToSum(sum, next->second);
    }
    return sum;
  };
  // Puts the month's keys before `bound` (all of them when null) into the answer.
  auto monthKeysBefore = [&](const std::string* bound) {
    while (next != month.end() && (bound == nullptr || next->first < *bound)) {
      std::string uuid;
      // A key whose monthly bytes are all NULL has no sum: left out.
      if (auto sum = takeMonthKey(uuid)) totals.emplace_back(std::move(uuid), *sum);
    }
  };
  auto keys =
      connection->prepare("SELECT uuid, bytes FROM traffic_keys WHERE uuid != '' ORDER BY uuid");
  if (!keys) return std::unexpected(keys.error());
  auto readKeys = eachRow(*keys, [&](const Statement& row) {
    if (!exact) return;
    std::string uuid = row.columnText(0);
    monthKeysBefore(&uuid);
    std::optional<std::int64_t> sum;
    if (next != month.end() && next->first == uuid) {
      std::string same;
      sum = takeMonthKey(same);
    }
    exact = exact && row.isText(0) && addToSum(sum, row, 1);
    if (sum) totals.emplace_back(std::move(uuid), *sum);
  });
  if (!readKeys) return std::unexpected(readKeys.error());
  monthKeysBefore(nullptr);
  if (!exact) return std::optional<KeyBytes>();
  return std::optional<KeyBytes>(std::move(totals));
}

}  // namespace

Result<KeyBytes> monthTotals(Store& store, std::string_view yearMonth) {
  auto merged = mergeMonthTotals(store, yearMonth);
  if (!merged) return std::unexpected(merged.error());
  if (*merged) return std::move(**merged);
  std::map<std::string, std::int64_t> totals;
  auto read = readRows(
      store,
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
  return KeyBytes(std::make_move_iterator(totals.begin()), std::make_move_iterator(totals.end()));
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
