// The statistics answer from running totals and merged rows. This test holds them against the
// plain queries over one raw row per observation: random traffic with the edges that matter
// (rows on a window's first and last second, hour edges, the empty key, keys without a users row,
// video domains, bare addresses, equal totals), written through every path the agent has (a
// poll's merged rows, single rows, rows written behind its back), then folded, pruned and reset
// as the roll-up does, and compared answer by answer, byte for byte.
//
// Where a plain ranking leaves the order of equal totals open, the reference below adds the tie
// order the agent uses (the smaller key or domain first): that is one of the orders the plain
// query may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "api/domain_groups.h"
#include "api/stats_handlers.h"
#include "common/json_writer.h"
#include "database/traffic.h"
#include "database/traffic_rollup.h"
#include "api/routes.h"
#include "route_call.h"
#include "stats_fixture.h"

namespace tarvo {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::utcTime;

// ---- the reference: the plain queries over the raw rows of `plain`, "now" bound as `now` ----

class PlainStats {
 public:
  PlainStats(Store& store, std::string now, std::string month)
      : store_(store), now_(std::move(now)), month_(std::move(month)) {}

  std::string keyTraffic(const std::string& uuid) {
    JsonWriter json;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> stats;
    std::int64_t sum = 0;
    each("SELECT domain, SUM(bytes) as total, COUNT(*) as requests FROM traffic WHERE uuid = ?1 "
         "AND timestamp > datetime(?2, '-30 days') GROUP BY domain ORDER BY total DESC, domain",
         {uuid, now_}, [&](const Statement& row) {
           stats.emplace_back(row.columnText(0), row.columnInt(1), row.columnInt(2));
           sum += row.columnInt(1);
         });
    json.beginObject().key("stats");
    if (stats.empty()) json.null();
    else {
      json.beginArray();
      for (const auto& [domain, bytes, requests] : stats) {
        json.beginObject().member("bytes", bytes).member("domain", domain);
        json.member("requests", requests).endObject();
      }
      json.endArray();
    }
    json.member("total_bytes", sum).member("uuid", uuid).endObject();
    return json.take();
  }

  std::string topDomains() {
    std::map<std::string, std::int64_t> top;
    each("SELECT domain, SUM(bytes) as total FROM traffic WHERE timestamp > datetime(?1, "
         "'-7 days') GROUP BY domain ORDER BY total DESC, domain LIMIT 20",
         {now_}, [&](const Statement& row) { top.emplace(row.columnText(0), row.columnInt(1)); });
    JsonWriter json;
    json.beginObject().key("domains").beginObject();
    for (const auto& [domain, total] : top) json.member(domain, total);
    json.endObject().endObject();
    return json.take();
  }

  std::string keySummary(const std::string& uuid) {
    const std::int64_t rows = one("SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?1", {uuid});
    const std::int64_t monthly = one(
        "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE uuid = ?1 AND year_month = ?2",
        {uuid, month_});
    std::vector<std::pair<std::string, std::int64_t>> domains;
    each("SELECT domain, SUM(bytes) as total FROM traffic WHERE uuid = ?1 GROUP BY domain ORDER BY "
         "total DESC, domain LIMIT 10",
         {uuid}, [&](const Statement& row) { domains.emplace_back(row.columnText(0), row.columnInt(1)); });
    std::string lastSeen;
    each("SELECT MAX(timestamp) FROM traffic WHERE uuid = ?1", {uuid},
         [&](const Statement& row) { lastSeen = row.isNull(0) ? "" : row.columnText(0); });
    JsonWriter json;
    json.beginObject().key("domains");
    if (domains.empty()) json.null();
    else {
      json.beginArray();
      for (const auto& [name, bytes] : domains) {
        json.beginObject().member("name", name).member("traffic", bytes).endObject();
      }
      json.endArray();
    }
    json.member("download", rows + monthly).member("last_seen", lastSeen).member("upload", 0);
    json.endObject();
    return json.take();
  }

  std::string keyDomains(const std::string& uuid) {
    struct Group {
      std::string domain;
      std::int64_t bytes;
      std::string lastSeen;
    };
    std::vector<Group> groups;
    each("SELECT domain, SUM(bytes) as total, MAX(timestamp) as last_seen FROM traffic WHERE uuid "
         "= ?1 AND timestamp > datetime(?2, '-30 days') AND domain != '' AND domain GLOB "
         "'*[a-zA-Z]*' GROUP BY domain ORDER BY total DESC, domain",
         {uuid, now_}, [&](const Statement& row) {
           const std::string domain = row.columnText(0);
           const std::string name = isYouTubeDomain(domain) ? std::string(kVideoServiceDomain) : domain;
           auto at = std::ranges::find(groups, name, &Group::domain);
           if (at == groups.end()) {
             groups.push_back({name, row.columnInt(1), row.columnText(2)});
             return;
           }
           at->bytes += row.columnInt(1);
           if (row.columnText(2) > at->lastSeen) at->lastSeen = row.columnText(2);
         });
    std::ranges::stable_sort(groups, std::greater<>(), &Group::bytes);
    if (groups.size() > 50) groups.resize(50);
    JsonWriter json;
    json.beginObject().key("domains");
    if (groups.empty()) json.null();
    else {
      json.beginArray();
      for (const Group& group : groups) {
        json.beginObject().member("domain", group.domain).member("bytes", group.bytes);
        json.member("last_seen", group.lastSeen).endObject();
      }
      json.endArray();
    }
    json.endObject();
    return json.take();
  }

  std::string server() {
    const std::int64_t monthly =
        one("SELECT COALESCE(SUM(bytes), 0) FROM traffic_monthly WHERE year_month = ?1", {month_});
    const std::int64_t rows = one("SELECT COALESCE(SUM(bytes), 0) FROM traffic", {});
    const std::int64_t users = one(
        "SELECT COUNT(DISTINCT uuid) FROM (SELECT uuid FROM traffic_monthly WHERE year_month = ?1 "
        "UNION SELECT uuid FROM traffic WHERE uuid != '')",
        {month_});
    JsonWriter json;
    json.beginObject().member("total_bytes", monthly + rows).member("total_users", users);
    json.member("year_month", month_).endObject();
    return json.take();
  }

  std::string keyMonthly(const std::string& uuid) {
    const std::int64_t monthly = one(
        "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE year_month = ?1 AND uuid = ?2",
        {month_, uuid});
    const std::int64_t rows = one("SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?1", {uuid});
    JsonWriter json;
    json.beginObject().member("total_bytes", monthly + rows).member("uuid", uuid);
    json.member("year_month", month_).endObject();
    return json.take();
  }

  std::string allMonthly() {
    std::map<std::string, std::int64_t> totals;
    each("SELECT uuid, SUM(bytes) as total FROM (SELECT uuid, bytes FROM traffic_monthly WHERE "
         "year_month = ?1 UNION ALL SELECT uuid, SUM(bytes) as bytes FROM traffic WHERE uuid != '' "
         "GROUP BY uuid) GROUP BY uuid",
         {month_}, [&](const Statement& row) { totals[row.columnText(0)] = row.columnInt(1); });
    JsonWriter json;
    json.beginObject().key("stats").beginObject();
    for (const auto& [uuid, total] : totals) json.member(uuid, total);
    json.endObject().member("year_month", month_).endObject();
    return json.take();
  }

  std::string topUsers(const std::string& period, std::int64_t limit) {
    const std::string window = period == "1h"   ? "datetime(?1, '-1 hour')"
                               : period == "7d" ? "datetime(?1, '-7 days')"
                                                : "datetime(?1, '-24 hours')";
    struct Ranked {
      std::string uuid, routerName;
      std::int64_t bytes;
    };
    std::vector<Ranked> ranking;
    each("SELECT u.uuid, u.router_id, r.name as router_name, SUM(t.bytes) as total_bytes FROM "
         "traffic t LEFT JOIN users u ON t.uuid = u.uuid LEFT JOIN routers r ON u.router_id = "
         "r.id WHERE t.timestamp > " + window +
             " GROUP BY u.uuid ORDER BY total_bytes DESC, u.uuid LIMIT " + std::to_string(limit),
         {now_}, [&](const Statement& row) {
           if (row.isNull(0)) return;
           ranking.push_back({row.columnText(0), row.isNull(2) ? "" : row.columnText(2),
                              row.columnInt(3)});
         });
    const std::int64_t total = one("SELECT SUM(bytes) FROM traffic WHERE timestamp > " + window, {now_});
    JsonWriter json;
    json.beginObject().member("total_server_bytes", total).key("users");
    if (ranking.empty()) json.null();
    else {
      json.beginArray();
      for (const Ranked& item : ranking) {
        const double percentage =
            total > 0 ? static_cast<double>(item.bytes) / static_cast<double>(total) * 100.0 : 0.0;
        json.beginObject().member("percentage", percentage).member("router_name", item.routerName);
        json.member("total_bytes", item.bytes).member("uuid", item.uuid).endObject();
      }
      json.endArray();
    }
    json.endObject();
    return json.take();
  }

  // The roll-up's statements as plain queries: fold the rows before `cutoff` into `month`.
  void fold(const std::string& cutoff) {
    exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) SELECT uuid, '" + month_ +
         "', SUM(bytes) FROM traffic WHERE uuid != '' AND timestamp < '" + cutoff +
         "' GROUP BY uuid ON CONFLICT(uuid, year_month) DO UPDATE SET bytes = "
         "traffic_monthly.bytes + excluded.bytes");
    exec("DELETE FROM traffic WHERE timestamp < '" + cutoff + "'");
  }
  void exec(const std::string& sql) {
    auto done = store_.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
  }

 private:
  template <typename OnRow>
  void each(const std::string& sql, std::initializer_list<std::string> params, OnRow onRow) {
    auto connection = store_.acquire();
    ASSERT_TRUE(connection.has_value());
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement.has_value()) << statement.error().message << "\n" << sql;
    int index = 0;
    for (const std::string& param : params) statement->bind(++index, std::string_view(param));
    auto done = eachRow(*statement, onRow);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  std::int64_t one(const std::string& sql, std::initializer_list<std::string> params) {
    std::int64_t value = 0;
    each(sql, params, [&](const Statement& row) { value = row.isNull(0) ? 0 : row.columnInt(0); });
    return value;
  }

  Store& store_;
  std::string now_, month_;
};

// ---- the data ----

class TrafficStatsDifferentialTest : public test_support::StatsFixture {
 protected:
  void SetUp() override {
    StatsFixture::SetUp();
    agent().clock = &clock_;
    auto opened = initDatabase(path("plain.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    plain_ = std::move(*opened);
  }
  void TearDown() override {
    plain_.reset();
    StatsFixture::TearDown();
  }

  // Runs `sql` on both stores: what the agent has and what the plain copy has are the same rows.
  void both(const std::string& sql) {
    exec(sql);
    auto done = plain_->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
  }
  static std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

  void plainRow(const std::string& uuid, const std::string& domain, std::int64_t bytes,
                const std::string& at) {
    auto done = plain_->execute("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (?, ?, ?, ?)",
                                std::string_view(uuid), std::string_view(domain), bytes,
                                std::string_view(at));
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Keys: some with a users row (and a router, or none), some without; the empty key.
  std::vector<std::string> makeKeys() {
    std::vector<std::string> keys = {""};
    for (int i = 0; i < 14; ++i) {
      const std::string uuid = "key-" + std::to_string(i);
      keys.push_back(uuid);
      if (i % 4 == 3) continue;  // traffic of a key the node does not know
      const std::string router = i % 3 == 0 ? "" : "r" + std::to_string(i);
      both("INSERT INTO users (uuid, router_id, router_name) VALUES (" + quoted(uuid) + ", " +
           quoted(router) + ", " + quoted("name" + std::to_string(i)) + ")");
      if (!router.empty() && i % 5 != 1) {
        both("INSERT INTO routers (id, name) VALUES (" + quoted(router) + ", " +
             quoted("Router " + std::to_string(i)) + ")");
      }
    }
    return keys;
  }

  // Times that sit on and beside every edge a window or a fold has, and random ones between.
  std::string someTimeText(std::mt19937& random) {
    const TimePoint now = clock_.now();
    static const seconds edges[] = {hours(1), hours(24), days(7), days(30), days(8)};
    switch (random() % 6) {
      case 0: {
        const seconds edge = edges[random() % std::size(edges)];
        return toStoreText(now - edge + seconds(static_cast<int>(random() % 3) - 1));
      }
      case 1: {  // an hour's first or last second, within the last two days
        const auto hour = std::chrono::floor<hours>(now - hours(random() % 48));
        return toStoreText(random() % 2 ? hour : hour - seconds(1));
      }
      default:
        return toStoreText(now - seconds(random() % (9 * 86400)));
    }
  }

  // The running totals against the agent's own raw rows, counted as a rebuild counts them: ""
  // when they agree, else the tables that differ. For the moments between a reset's batches, when
  // the agent's rows and the plain copy's differ by design.
  std::string totalsAgainstRows() {
    const std::string counted =
        " FROM traffic WHERE uuid IS NOT NULL AND domain IS NOT NULL AND timestamp IS NOT NULL ";
    const std::pair<std::string, std::string> tables[] = {
        {"SELECT uuid, bytes, rows, last_seen FROM traffic_keys",
         "SELECT uuid, COALESCE(SUM(bytes), 0), COUNT(*), MAX(timestamp)" + counted + "GROUP BY 1"},
        {"SELECT uuid, domain, bytes, requests, rows, last_seen FROM traffic_key_domains",
         "SELECT uuid, domain, COALESCE(SUM(bytes), 0), SUM(row_count), COUNT(*), MAX(timestamp)" +
             counted + "GROUP BY 1, 2"},
        {"SELECT domain, bytes, rows FROM traffic_domains",
         "SELECT domain, COALESCE(SUM(bytes), 0), COUNT(*)" + counted + "GROUP BY 1"},
        {"SELECT hour, uuid, bytes, rows FROM traffic_key_hours",
         "SELECT substr(timestamp, 1, 13), uuid, COALESCE(SUM(bytes), 0), COUNT(*)" + counted +
             "GROUP BY 1, 2"},
        {"SELECT block, uuid, bytes, rows FROM traffic_key_blocks",
         "SELECT substr(timestamp, 1, 11) || (CAST(substr(timestamp, 12, 2) AS INTEGER) / 6), "
         "uuid, COALESCE(SUM(bytes), 0), COUNT(*)" + counted + "GROUP BY 1, 2"},
    };
    std::string differences;
    for (const auto& [totals, raw] : tables) {
      auto differing = agent().store->queryInt(
          "SELECT (SELECT COUNT(*) FROM (" + totals + " EXCEPT " + raw + ")) + (SELECT COUNT(*) "
          "FROM (" + raw + " EXCEPT " + totals + "))");
      if (!differing || *differing != 0) differences += totals + "\n";
    }
    return differences;
  }

  std::string compareAll(const std::vector<std::string>& keys) {
    const std::string month = localYearMonth(clock_.now());
    PlainStats plain(*plain_, toStoreText(clock_.now()), month);
    std::string mismatches;
    auto check = [&](const std::string& target, const std::string& expected) {
      const std::string got = get(target);
      if (got != "200 " + expected) mismatches += target + "\n  agent: " + got + "\n  plain: " + expected + "\n";
    };
    check("/api/stats/domains/top", plain.topDomains());
    check("/api/stats/server", plain.server());
    check("/api/stats/monthly", plain.allMonthly());
    for (const std::string period : {"1h", "24h", "7d", "other"}) {
      for (std::int64_t limit : {1, 2, 3, 5, 100}) {
        check("/api/stats/top-users?period=" + period + "&limit=" + std::to_string(limit),
              plain.topUsers(period, limit));
      }
    }
    for (const std::string& uuid : keys) {
      if (uuid.empty()) continue;  // an empty path key is a different route
      check("/api/stats/traffic/" + uuid, plain.keyTraffic(uuid));
      check("/api/stats/" + uuid, plain.keySummary(uuid));
      check("/api/stats/domains/" + uuid, plain.keyDomains(uuid));
      check("/api/stats/monthly/" + uuid, plain.keyMonthly(uuid));
    }
    return mismatches;
  }

  std::string get(const std::string& target) {
    auto response = testing_support::callRoute(routes(), "GET", target);
    if (!response) return "no route";
    return std::to_string(response->status) + " " + response->body;
  }
  RouteTable& routes() {
    if (!routed_) setupAPIRoutes(routes_, agent(), stream());
    routed_ = true;
    return routes_;
  }

  // One poll: `count` observations of a few keys and domains, repeats included, all at `at`; the
  // agent merges them, the plain copy keeps one row each.
  void poll(std::mt19937& random, const std::vector<std::string>& keys,
            const std::vector<std::string>& domains, TimePoint at, int count) {
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<TrafficRow> rows;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      names.emplace_back(keys[random() % 5 == 0 ? random() % keys.size() : random() % 4],
                         domains[random() % 3 == 0 ? random() % domains.size() : random() % 3]);
    }
    const std::string stamp = toStoreText(at);
    for (const auto& [uuid, domain] : names) {
      // Small values make equal totals common.
      const std::int64_t bytes = random() % 4 == 0 ? 1000 : 1 + random() % 5 * 100;
      rows.push_back({uuid, domain, bytes});
      plainRow(uuid, domain, bytes, stamp);
    }
    auto stored = saveTrafficRows(*agent().store, rows, at);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    ASSERT_EQ(std::ranges::count(stored->stored, true), count);
  }

  // A row written behind the agent's back, on both stores.
  void handWritten(std::mt19937& random, const std::vector<std::string>& keys,
                   const std::vector<std::string>& domains) {
    both("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES (" +
         quoted(keys[random() % keys.size()]) + ", " + quoted(domains[random() % domains.size()]) +
         ", " + std::to_string(random() % 3 * 250) + ", " + quoted(toStoreText(someTime(random))) +
         ")");
  }

  TimePoint someTime(std::mt19937& random) { return parseStoreTime(someTimeText(random)).value(); }

  FakeClock clock_{utcTime(2025, 3, 20, 14, 30, 15)};
  std::unique_ptr<Store> plain_;
  RouteTable routes_;
  bool routed_ = false;
};

const std::vector<std::string> kDomains = {
    "www.example.com", "rr3---sn-4g5e.googlevideo.com", "i.ytimg.com", "youtube.com",
    "10.0.0.7", "", "api.example.org", "cdn.test", "m.youtube.com", "1.1.1.1"};

TEST_F(TrafficStatsDifferentialTest, AnswersMatchThePlainQueriesThroughWritesFoldsAndResets) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    both("DELETE FROM traffic; DELETE FROM traffic_monthly; DELETE FROM users; DELETE FROM routers");
    clock_.set(utcTime(2025, 3, 20, 14, 30, 15));
    std::mt19937 random(seed);
    const std::vector<std::string> keys = makeKeys();
    both("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('key-1', '2025-03', 7000), "
         "('key-3', '2025-03', 300), ('key-9', '2025-02', 50)");

    for (int i = 0; i < 12; ++i) poll(random, keys, kDomains, someTime(random), 25);
    for (int i = 0; i < 40; ++i) handWritten(random, keys, kDomains);
    // Rows on the very second each window starts, and the second after.
    for (seconds age : {seconds(hours(1)), seconds(hours(24)), seconds(days(7)), seconds(days(30))}) {
      poll(random, keys, kDomains, clock_.now() - age, 6);
      poll(random, keys, kDomains, clock_.now() - age + seconds(1), 6);
    }
    EXPECT_EQ(compareAll(keys), "") << "after the writes";

    // The roll-up's fold of the rows older than seven days.
    const std::string cutoff = toStoreText(clock_.now() - days(7));
    ASSERT_TRUE(foldOldTraffic(*agent().store, cutoff, "2025-03").has_value());
    PlainStats(*plain_, "", "2025-03").fold(cutoff);
    EXPECT_EQ(compareAll(keys), "") << "after the fold";

    // Later: the windows move over the hours already written; more polls arrive.
    clock_.advance(hours(3) + seconds(17));
    for (int i = 0; i < 4; ++i) poll(random, keys, kDomains, clock_.now() - seconds(random() % 7200), 25);
    EXPECT_EQ(compareAll(keys), "") << "three hours on";
    // Windows that start on the first second of a quarter of the day, and on its last.
    for (TimePoint at : {utcTime(2025, 3, 20, 18, 0, 0), utcTime(2025, 3, 20, 23, 59, 59)}) {
      clock_.set(at);
      poll(random, keys, kDomains, at - hours(1), 8);
      poll(random, keys, kDomains, at - hours(24), 8);
      EXPECT_EQ(compareAll(keys), "") << "at " << toStoreText(at);
    }

    // Rows older than six months, deleted by the daily clean-up.
    for (int i = 0; i < 5; ++i) poll(random, keys, kDomains, clock_.now() - days(200 + i), 4);
    // In small batches, as the daily clean-up deletes: the totals must hold between them too.
    auto sixMonths = sixMonthsBefore(*agent().store, clock_.now());
    ASSERT_TRUE(sixMonths.has_value());
    for (;;) {
      auto deleted = deleteTrafficBatch(*agent().store, *sixMonths, 3);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
      if (*deleted == 0) break;
    }
    both("DELETE FROM traffic WHERE timestamp < datetime(" + quoted(toStoreText(clock_.now())) +
         ", '-6 months')");
    // On the agent that was done already; the plain copy catches up with the same statement.
    EXPECT_EQ(compareAll(keys), "") << "after the six-month clean-up";

    // A new month: the ended month's rows move into their months' totals.
    clock_.set(utcTime(2025, 4, 1, 0, 5, 0));
    poll(random, keys, kDomains, clock_.now() - seconds(30), 10);
    const std::string monthStart = toStoreText(localMonthStart(clock_.now()));
    // In batches of 7, the totals agreeing with the rows after each.
    int pauses = 0;
    const FoldOptions batches{.batchRows = 7, .pause = [&] {
                                ++pauses;
                                EXPECT_EQ(totalsAgainstRows(), "") << "after batch " << pauses;
                                return true;
                              }};
    auto moved = resetTrafficMonth(*agent().store, monthStart, "2025-04", "2025-03", batches);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    ASSERT_EQ(*moved, ResetOutcome::Done);
    EXPECT_GT(pauses, 3);
    auto reset = plain_->exec(
        "INSERT INTO traffic_monthly (uuid, year_month, bytes) SELECT uuid, "
        "COALESCE(strftime('%Y-%m', timestamp, 'localtime'), '2025-03'), SUM(bytes) FROM traffic "
        "WHERE uuid != '' AND timestamp < " + quoted(monthStart) + " GROUP BY 1, 2 ON "
        "CONFLICT(uuid, year_month) DO UPDATE SET bytes = traffic_monthly.bytes + excluded.bytes; "
        "DELETE FROM traffic WHERE timestamp < " + quoted(monthStart));
    ASSERT_TRUE(reset.has_value()) << reset.error().message;
    EXPECT_EQ(compareAll(keys), "") << "after the month's reset";
  }
}

// Rows written before the totals existed (an older agent's store) are counted at the next start.
TEST_F(TrafficStatsDifferentialTest, TotalsAreBuiltFromTheRowsOfAnOlderStore) {
  std::mt19937 random(11);
  const std::vector<std::string> keys = makeKeys();
  for (int i = 0; i < 30; ++i) handWritten(random, keys, kDomains);
  for (int i = 0; i < 4; ++i) poll(random, keys, kDomains, someTime(random), 20);
  // As an older agent left it: no totals, no triggers, its own indexes.
  exec("DROP TRIGGER traffic_summary_insert; DROP TRIGGER traffic_summary_delete; "
       "DROP TRIGGER traffic_summary_update; DELETE FROM traffic_summary_state; "
       "DELETE FROM traffic_keys; CREATE INDEX idx_traffic_uuid ON traffic(uuid)");
  for (int i = 0; i < 10; ++i) handWritten(random, keys, kDomains);
  EXPECT_EQ(get("/api/stats/server").substr(0, 4), "500 ");

  // The next start opens the file again and builds them.
  auto started = initDatabase(agent().store->path());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  started->reset();
  EXPECT_EQ(compareAll(keys), "");
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'idx_traffic_uuid'"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo
