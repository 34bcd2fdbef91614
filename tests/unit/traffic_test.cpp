#include "database/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "database/traffic_summary.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing_support::utcTime;

class TrafficTest : public testing_support::TempStoreTest {
 protected:
  // Every total as text, table by table.
  std::vector<std::string> totals() {
    std::vector<std::string> out;
    // The ORDER BY clauses make the lines independent of the order in which summary rows were
    // created, so two calls compare equal when the totals agree. The word in front of a line tells
    // which table it came from when a comparison fails.
    for (const char* sql :
         {"SELECT 'key ' || uuid || ' ' || bytes || ' ' || rows || ' ' || last_seen FROM "
          "traffic_keys ORDER BY uuid",
          "SELECT 'pair ' || uuid || ' ' || domain || ' ' || bytes || ' ' || requests || ' ' || "
          "rows || ' ' || last_seen FROM traffic_key_domains ORDER BY uuid, domain",
          "SELECT 'domain ' || domain || ' ' || bytes || ' ' || rows FROM traffic_domains "
          "ORDER BY domain",
          "SELECT 'hour ' || hour || ' ' || uuid || ' ' || bytes || ' ' || rows FROM "
          "traffic_key_hours ORDER BY hour, uuid",
          "SELECT 'block ' || block || ' ' || uuid || ' ' || bytes || ' ' || rows FROM "
          "traffic_key_blocks ORDER BY block, uuid"}) {
      for (auto& line : rows(sql)) out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(TrafficTest, RowsAreStoredUnchangedWithTheDatabaseTime) {
  struct Case {
    std::string uuid;
    std::string domain;
    std::int64_t bytes;
  };
  // Empty texts, a negative count and the largest 64-bit value all go in: saving does not validate
  // or clamp what it is given.
  const Case cases[] = {
      {"", "", 0},
      {"ghost", "", -5},
      {"", "example.com", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto saved = saveTrafficStats(store(), c.uuid, c.domain, c.bytes);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // quote() keeps apart what plain text output would blur: an empty text shows as '' and a missing
  // value as NULL, and a count stored as text would carry quotes.
  EXPECT_THAT(rows("SELECT quote(uuid) || ' ' || quote(domain) || ' ' || quote(bytes) FROM traffic "
                   "ORDER BY id"),
              ElementsAre("'' '' 0", "'ghost' '' -5", "'' 'example.com' 9223372036854775807"));
  // The test cannot know the exact second of the insert, so it accepts the last minute. Stored
  // times and datetime() share one layout, which lets BETWEEN compare them as text.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic WHERE timestamp "
                   "BETWEEN datetime('now', '-1 minute') AND datetime('now')"),
              ElementsAre("3"));
}

TEST_F(TrafficTest, TopDomainsTakesTheLargestTotalsOfTheLastWeek) {
  // domain-NN carries NN * 100 bytes, split over two rows.
  for (int i = 0; i < 30; ++i) {
    // Numbers run from 10 to 39, two digits throughout, so ordering by name and ordering by total
    // give the same sequence.
    std::string domain = "domain-" + std::to_string(10 + i);
    // For domain-10 the two rows are 600 and 400 bytes under different keys. The total of 1000
    // comes out only if a domain is summed across keys.
    ASSERT_TRUE(saveTrafficStats(store(), "k", domain, (10 + i) * 60));
    ASSERT_TRUE(saveTrafficStats(store(), "k2", domain, (10 + i) * 40));
  }
  // Older than seven days: would top the list and change a sum if counted.
  exec(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
      "('k', 'old.example', 1000000000, datetime('now', '-8 days')), "
      "('k', 'domain-10', 1000000000, datetime('now', '-7 days', '-1 second'))");

  // Thirty domains compete for 20 places, so domain-10 to domain-19 fall out. The result is
  // ordered by name, not by total, which is why the first entry is the smallest one kept:
  // domain-20 with 2000 bytes.
  auto top = getTopDomains(store(), 20, nowTime());
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_EQ(top->size(), 20u);
  EXPECT_EQ(top->begin()->first, "domain-20");
  EXPECT_EQ(top->begin()->second, 2000);
  EXPECT_EQ(top->rbegin()->first, "domain-39");
  EXPECT_EQ(top->rbegin()->second, 3900);
  EXPECT_FALSE(top->contains("old.example"));

  auto all = getTopDomains(store(), 100, nowTime());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 30u);
  // Its third row is one second past the seven days. Counting it would give 1000001000 instead of
  // 1000.
  EXPECT_EQ(all->at("domain-10"), 1000);
}

TEST_F(TrafficTest, RowsWrittenByHandWithoutADomainOrAWholeCountAreLeftOut) {
  // Only a hand-written row lacks a domain or holds a fraction; the agent writes neither.
  exec(
      "INSERT INTO traffic (uuid, domain, bytes) VALUES "
      "('k', NULL, 900), ('k', 'fraction.example', 1.5), ('k', 'null-bytes.example', NULL), "
      "('k', 'whole.example', 7), ('k', 'negative.example', -3)");
  // Only one entry comes back for a limit of 2: a place taken by a row that is then dropped is not
  // filled by the next domain.
  auto top = getTopDomains(store(), 2, nowTime());
  ASSERT_TRUE(top) << top.error().message;
  // The fraction ranks first and is dropped: the limit still counted it.
  EXPECT_THAT(*top, ElementsAre(Pair("whole.example", 7)));

  auto all = getTopDomains(store(), 10, nowTime());
  ASSERT_TRUE(all) << all.error().message;
  // With room for every domain, the one whose count is NULL is listed as 0 and the negative total
  // is kept as it is.
  EXPECT_THAT(*all, ElementsAre(Pair("negative.example", -3), Pair("null-bytes.example", 0),
                                Pair("whole.example", 7)));
}

TEST_F(TrafficTest, APollsRowsAreMergedPerKeyAndDomainAndEachFailureIsReportedAtItsOwnRow) {
  // Written in key order, not the order given: the flags must still follow the given rows.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain LIKE 'bad%' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::vector<TrafficRow> given = {{"k3", "a", 1}, {"k1", "b", 2},     {"k2", "bad-c", 3},
                                         {"k1", "d", 4}, {"k3", "bad-e", 5}, {"k2", "f", 6},
                                         {"k1", "b", 5}, {"k2", "bad-c", 1}};
  auto stored = saveTrafficRows(store(), given, utcTime(2025, 3, 1, 12, 0, 7));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_THAT(stored->stored, ElementsAre(true, true, false, true, false, true, true, false));
  // The refusal's own text comes back, not only which rows it hit.
  EXPECT_EQ(stored->firstError, "disk full");
  // One row per key and domain, counting the observations it stands for, all at the poll's time.
  EXPECT_THAT(rows("SELECT uuid || ' ' || domain || ' ' || bytes || ' x' || row_count || ' ' || "
                   "timestamp FROM traffic ORDER BY id"),
              ElementsAre("k1 b 7 x2 2025-03-01 12:00:07", "k1 d 4 x1 2025-03-01 12:00:07",
                          "k2 f 6 x1 2025-03-01 12:00:07", "k3 a 1 x1 2025-03-01 12:00:07"));
  EXPECT_THAT(rows("SELECT uuid || ' ' || domain || ' ' || bytes || ' ' || requests || ' ' || "
                   "rows FROM traffic_key_domains ORDER BY 1"),
              ElementsAre("k1 b 7 2 1", "k1 d 4 1 1", "k2 f 6 1 1", "k3 a 1 1 1"));
  EXPECT_THAT(rows("SELECT hour || ' ' || uuid || ' ' || bytes FROM traffic_key_hours ORDER BY 1"),
              ElementsAre("2025-03-01 12 k1 11", "2025-03-01 12 k2 6", "2025-03-01 12 k3 1"));
}

TEST_F(TrafficTest, APollAddsExactlyTheRowsItStoredToTheTotals) {
  // All rows stored in one statement; or one refused, when the rows go in one by one.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "a row refused" : "every row stored");
    exec("DELETE FROM traffic; DROP TRIGGER IF EXISTS refuse");
    // Rows written by hand before; the largest id taken is gone again, so the poll's ids start
    // after a gap.
    exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
         "('k1', 'a', 5, '2025-03-01 11:59:59'), ('k2', 'b', 7, '2025-03-01 12:00:00')");
    exec("INSERT INTO traffic (id, uuid, domain, bytes, timestamp) VALUES "
         "(1000, 'k1', 'a', 9, '2025-03-01 06:00:00'); DELETE FROM traffic WHERE id = 1000");
    auto first = saveTrafficRows(store(), {{"k2", "a", 3}, {"k1", "a", 4}, {"k1", "a", 6}},
                                 utcTime(2025, 3, 1, 12, 0, 7));
    ASSERT_TRUE(first) << first.error().message;
    if (refuse) {
      exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    auto second = saveTrafficRows(
        store(), {{"k3", "c", 1}, {"k1", "bad", 2}, {"k1", "a", 8}, {"k2", "b", 10}},
        utcTime(2025, 3, 1, 18, 2, 0));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_THAT(second->stored, ElementsAre(true, !refuse, true, true));
    EXPECT_EQ(second->firstError, refuse ? "disk full" : "");

    const auto kept = totals();
    {
      auto connection = store().acquire();
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(rebuildTrafficSummaries(*connection).has_value());
    }
    EXPECT_EQ(kept, totals());
    EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre(refuse ? "7" : "8"));
  }
}

TEST_F(TrafficTest, RoutersSeenAreWrittenTogetherAndARefusedOneIsReportedAfterTheOthers) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "one refused" : "none refused");
    exec("DELETE FROM routers; DROP TRIGGER IF EXISTS refuse; INSERT INTO routers (id, name) "
         "VALUES ('r1', 'one'), ('r2', 'two'), ('r3', 'three'), ('r4', 'four')");
    if (refuse) {
      exec("CREATE TRIGGER refuse BEFORE UPDATE ON routers WHEN NEW.id = 'r2' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    // r9 is no router: nothing to update.
    auto saved = saveRouterSightings(
        store(), {{"r1", "10.0.0.1"}, {"r2", "10.0.0.2"}, {"r3", "10.0.0.3"}, {"r9", "10.0.0.9"}});
    if (refuse) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, "1 of 4 not stored: disk full");
    } else {
      ASSERT_TRUE(saved) << saved.error().message;
    }
    EXPECT_THAT(rows("SELECT id || ' ' || COALESCE(last_ip, '-') || ' ' || "
                     "(last_seen IS NOT NULL) FROM routers ORDER BY id"),
                ElementsAre("r1 10.0.0.1 1", refuse ? "r2 - 0" : "r2 10.0.0.2 1",
                            "r3 10.0.0.3 1", "r4 - 0"));
  }
}

TEST_F(TrafficTest, TotalsFollowRowsWrittenAndDeletedBehindTheAgentsBack) {
  exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
       "('k', 'a', 5, '2025-03-01 10:00:00'), ('k', 'a', 7, '2025-03-02 10:00:00'), "
       "('k', 'b', 1, '2025-03-02 11:00:00'), ('j', 'a', 2, '2025-03-02 10:30:00')");
  // Takes away the 5-byte row of k a, so k is left with 7 + 1 = 8 bytes in 2 rows.
  exec("DELETE FROM traffic WHERE timestamp < '2025-03-02 00:00:00'");
  // A changed count must move the totals by the difference: domain a goes from 7 + 2 to 7 + 9 = 16
  // while its row count stays at 2.
  exec("UPDATE traffic SET bytes = 9 WHERE uuid = 'j'");
  EXPECT_THAT(rows("SELECT uuid || ' ' || bytes || ' ' || rows || ' ' || last_seen FROM "
                   "traffic_keys ORDER BY 1"),
              ElementsAre("j 9 1 2025-03-02 10:30:00", "k 8 2 2025-03-02 11:00:00"));
  EXPECT_THAT(rows("SELECT domain || ' ' || bytes || ' ' || rows FROM traffic_domains ORDER BY 1"),
              ElementsAre("a 16 2", "b 1 1"));
  // The hour 2025-03-01 10 lost its last row and has disappeared, rather than staying behind with
  // a total of 0.
  EXPECT_THAT(rows("SELECT hour || ' ' || uuid || ' ' || bytes FROM traffic_key_hours ORDER BY hour, uuid"),
              ElementsAre("2025-03-02 10 j 9", "2025-03-02 10 k 7", "2025-03-02 11 k 1"));
  exec("DELETE FROM traffic");
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_key_domains"), ElementsAre("0"));
}

TEST_F(TrafficTest, DatabaseErrorsComeBackUnchanged) {
  exec("DROP TABLE traffic");
  auto saved = saveTrafficStats(store(), "k", "d", 1);
  ASSERT_FALSE(saved);
  // The database's own text is passed on with nothing put in front of it.
  EXPECT_EQ(saved.error().message, "no such table: traffic");
  auto top = getTopDomains(store(), 20, nowTime());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "no such table: traffic");
}

TEST_F(TrafficTest, SixMonthsBackFollowsTheStoresCalendar) {
  struct Case {
    std::string now;
    std::string cutoff;
  };
  // The month goes back by six and the day and time of day stay, crossing into the previous year
  // where needed. February 2026 has 28 days, so its 31st is three days past the end and becomes 3
  // March.
  const Case cases[] = {
      {"2026-12-14 12:00:00", "2026-06-14 12:00:00"},
      {"2026-03-01 00:00:00", "2025-09-01 00:00:00"},
      {"2026-08-31 23:59:59", "2026-03-03 23:59:59"},  // 31 February runs on into March
  };
  for (const Case& c : cases) {
    auto cutoff = sixMonthsBefore(store(), *parseStoreTime(c.now));
    ASSERT_TRUE(cutoff) << cutoff.error().message;
    EXPECT_EQ(*cutoff, c.cutoff) << c.now;
  }
}

TEST_F(TrafficTest, BatchesDeleteOnlyRowsBeforeTheCutoffAtMostTheLimitEach) {
  exec(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
      "('k', 'old1', 1, '2026-01-01 00:00:00'), ('k', 'old2', 1, '2026-06-14 11:59:59'), "
      "('k', 'old3', 1, '2025-01-01 00:00:00'), ('k', 'edge', 1, '2026-06-14 12:00:00'), "
      "('k', 'new', 1, '2026-12-01 00:00:00'), ('k', 'old4', 1, '2026-02-01 00:00:00'), "
      "('k', 'old5', 1, '2026-03-01 00:00:00')");
  std::vector<std::int64_t> batches;
  for (;;) {
    // The cutoff itself is excluded: old2, one second earlier, is deleted while edge, exactly at
    // the cutoff, stays.
    auto deleted = deleteTrafficBatch(store(), "2026-06-14 12:00:00", 2);
    ASSERT_TRUE(deleted) << deleted.error().message;
    batches.push_back(*deleted);
    // A batch smaller than the limit does not end the loop, a batch of 0 does. Five old rows with
    // a limit of 2 therefore give 2, 2, 1, 0.
    if (*deleted == 0) break;
  }
  EXPECT_THAT(batches, ElementsAre(2, 2, 1, 0));
  EXPECT_THAT(rows("SELECT domain FROM traffic ORDER BY id"), ElementsAre("edge", "new"));
}

}  // namespace
}  // namespace tarvo
