#include "database/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "temp_store.h"

namespace tarvo {
namespace {

using testing::ElementsAre;
using testing::Pair;

class TrafficTest : public testing_support::TempStoreTest {};

TEST_F(TrafficTest, RowsAreStoredUnchangedWithTheDatabaseTime) {
  struct Case {
    std::string uuid;
    std::string domain;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"", "", 0},
      {"ghost", "", -5},
      {"", "example.com", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto saved = saveTrafficStats(store(), c.uuid, c.domain, c.bytes);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  EXPECT_THAT(rows("SELECT quote(uuid) || ' ' || quote(domain) || ' ' || quote(bytes) FROM traffic "
                   "ORDER BY id"),
              ElementsAre("'' '' 0", "'ghost' '' -5", "'' 'example.com' 9223372036854775807"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic WHERE timestamp "
                   "BETWEEN datetime('now', '-1 minute') AND datetime('now')"),
              ElementsAre("3"));
}

TEST_F(TrafficTest, TopDomainsTakesTheLargestTotalsOfTheLastWeek) {
  // domain-NN carries NN * 100 bytes, split over two rows.
  for (int i = 0; i < 30; ++i) {
    std::string domain = "domain-" + std::to_string(10 + i);
    ASSERT_TRUE(saveTrafficStats(store(), "k", domain, (10 + i) * 60));
    ASSERT_TRUE(saveTrafficStats(store(), "k2", domain, (10 + i) * 40));
  }
  // Older than seven days: would top the list and change a sum if counted.
  exec(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
      "('k', 'old.example', 1000000000, datetime('now', '-8 days')), "
      "('k', 'domain-10', 1000000000, datetime('now', '-7 days', '-1 second'))");

  auto top = getTopDomains(store(), 20);
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_EQ(top->size(), 20u);
  EXPECT_EQ(top->begin()->first, "domain-20");
  EXPECT_EQ(top->begin()->second, 2000);
  EXPECT_EQ(top->rbegin()->first, "domain-39");
  EXPECT_EQ(top->rbegin()->second, 3900);
  EXPECT_FALSE(top->contains("old.example"));

  auto all = getTopDomains(store(), 100);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 30u);
  EXPECT_EQ(all->at("domain-10"), 1000);
}

TEST_F(TrafficTest, UnreadableRowsAreSkippedButTakeTheirPlace) {
  exec(
      "INSERT INTO traffic (uuid, domain, bytes) VALUES "
      "('k', NULL, 900), ('k', 'fraction.example', 1.5), ('k', 'null-bytes.example', NULL), "
      "('k', 'whole.example', 7), ('k', 'negative.example', -3)");
  auto top = getTopDomains(store(), 2);
  ASSERT_TRUE(top) << top.error().message;
  // The NULL domain ranks first and is dropped: the limit still counted it.
  EXPECT_THAT(*top, ElementsAre(Pair("whole.example", 7)));

  auto all = getTopDomains(store(), 10);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_THAT(*all, ElementsAre(Pair("negative.example", -3), Pair("whole.example", 7)));
}

TEST_F(TrafficTest, APollsRowsAreAllStoredAndEachFailureIsReportedAtItsOwnRow) {
  // Written in key order, not the order given: the flags must still follow the given rows.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain LIKE 'bad%' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::vector<TrafficRow> given = {{"k3", "a", 1}, {"k1", "b", 2},     {"k2", "bad-c", 3},
                                         {"k1", "d", 4}, {"k3", "bad-e", 5}, {"k2", "f", 6},
                                         {"k1", "b", 2}};
  auto stored = saveTrafficRows(store(), given);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_THAT(*stored, ElementsAre(true, true, false, true, false, true, true));
  // Every row of its own, none merged; one key's rows keep their order.
  EXPECT_THAT(rows("SELECT uuid || ' ' || domain || ' ' || bytes FROM traffic ORDER BY id"),
              ElementsAre("k1 b 2", "k1 d 4", "k1 b 2", "k2 f 6", "k3 a 1"));
}

TEST_F(TrafficTest, DatabaseErrorsComeBackUnchanged) {
  exec("DROP TABLE traffic");
  auto saved = saveTrafficStats(store(), "k", "d", 1);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "no such table: traffic");
  auto top = getTopDomains(store(), 20);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "no such table: traffic");
}

TEST_F(TrafficTest, SixMonthsBackFollowsTheStoresCalendar) {
  struct Case {
    std::string now;
    std::string cutoff;
  };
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
    auto deleted = deleteTrafficBatch(store(), "2026-06-14 12:00:00", 2);
    ASSERT_TRUE(deleted) << deleted.error().message;
    batches.push_back(*deleted);
    if (*deleted == 0) break;
  }
  EXPECT_THAT(batches, ElementsAre(2, 2, 1, 0));
  EXPECT_THAT(rows("SELECT domain FROM traffic ORDER BY id"), ElementsAre("edge", "new"));
}

}  // namespace
}  // namespace tarvo
