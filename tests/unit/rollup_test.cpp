/*
 * Checks the periodic roll-up, which moves raw traffic rows into monthly totals per key, prunes
 * old months and keeps totals of the busiest domains. The tests seed rows at times relative to
 * kNow, run aggregateStats or foldOldTraffic, and then compare the tables, the log lines and the
 * monthly answer of the API handler, which adds the stored total to the month's raw rows. Two
 * records say that a month's reset is done, a marker file and the traffic_reset table; most tests
 * write the marker first, so that only the weekly work runs. The clock is fake, so pauses between
 * batches are recorded and not waited out.
 */
#include "stats/rollup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "api/stats_handlers.h"
#include "database/traffic_rollup.h"
#include "stats_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::days;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::logLines;
using testing_support::utcTime;

// With this time the week's cutoff is March 3rd, 12:00 UTC: rows from `days(8)` back are old
// enough to fold and still belong to March.
const TimePoint kNow = utcTime(2025, 3, 10, 12, 0, 0);
const std::string kMonth = "2025-03";

class RollupTest : public test_support::StatsFixture {
 protected:
  // The base class sets the agent up first; only then is its clock replaced, so that the fold's
  // pauses go to clock_, where a test can read them.
  void SetUp() override {
    StatsFixture::SetUp();
    agent().clock = &clock_;
  }
  void row(const std::string& uuid, const std::string& domain, std::int64_t bytes,
           TimePoint at) {
    exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('" + uuid + "', '" +
         domain + "', " + std::to_string(bytes) + ", '" + toStoreText(at) + "')");
  }
  // The very old updated_at lets a test see whether a roll-up touched the row.
  void monthly(const std::string& uuid, const std::string& month, std::int64_t bytes) {
    exec("INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) VALUES ('" + uuid +
         "', '" + month + "', " + std::to_string(bytes) + ", '2000-01-01 00:00:00')");
  }
  // With the marker in place the roll-up takes the month's reset as done, so it logs no reset line
  // and goes straight to the weekly fold.
  void markMonthDone() { writeFile("vormi_reset_" + kMonth, kMonth); }
  std::vector<std::string> monthlyRows() {
    return rows("SELECT uuid || ' ' || year_month || ' ' || bytes FROM traffic_monthly "
                "ORDER BY year_month, uuid");
  }
  // Calls the handler directly, without a server, to get the total a client would see.
  std::string monthlyAnswer(const std::string& uuid) {
    Request request;
    request.params = {{"uuid", uuid}};
    return getKeyMonthlyStatsHandler(agent(), request).body;
  }
  // Runs a roll-up at `at` and returns its log lines.
  std::vector<std::string> rollUp(TimePoint at = kNow) {
    ::testing::internal::CaptureStderr();
    aggregateStats(agent(), at);
    return logLines(::testing::internal::GetCapturedStderr());
  }
  FakeClock clock_{kNow};
};

// The fold adds 300 and 200 to the stored 1000, and the 50 from three days ago stays raw. The
// answer is therefore 1550 both before (1000 + 550) and after (1500 + 50). k2 had no monthly row
// and gets one. The old row with an empty uuid is deleted without being counted for any key.
TEST_F(RollupTest, WeekOldRowsMoveIntoTheMonthWithoutChangingItsTotal) {
  markMonthDone();
  monthly("k1", kMonth, 1000);
  row("k1", "a.example", 300, kNow - days(8));
  row("k1", "b.example", 200, kNow - days(7) - seconds(1));
  row("k1", "a.example", 50, kNow - days(3));
  row("k2", "a.example", 40, kNow - days(9));
  row("", "a.example", 7, kNow - days(8));
  const std::string before = monthlyAnswer("k1");

  EXPECT_THAT(rollUp(), IsEmpty());
  EXPECT_EQ(monthlyAnswer("k1"), before);
  EXPECT_EQ(before, R"({"total_bytes":1550,"uuid":"k1","year_month":"2025-03"})");
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-03 1500", "k2 2025-03 40"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 50"));
  EXPECT_THAT(rows("SELECT updated_at > '2000-01-01 00:00:00' FROM traffic_monthly WHERE uuid = "
                   "'k1'"),
              ElementsAre("1"));
}

// A row exactly at the cutoff is not old yet. If the fold took it and the prune left it, its bytes
// would count twice; the other way round they would be lost. The amounts 1 and 10 show which row
// went where.
TEST_F(RollupTest, FoldAndPruneShareOneCutoff) {
  markMonthDone();
  const TimePoint cutoff = kNow - days(7);
  row("k1", "a.example", 1, cutoff - seconds(1));
  row("k1", "a.example", 10, cutoff);
  rollUp();
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-03 1"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 10"));
}

TEST_F(RollupTest, AFailedFoldDeletesNothing) {
  markMonthDone();
  row("k1", "a.example", 300, kNow - days(8));
  // The trigger makes each write of a monthly total fail, so the raw row is the only record of its
  // 300 bytes and has to survive the roll-up.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic_monthly BEGIN SELECT RAISE(ABORT, 'no'); "
       "END");
  rollUp();
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 300"));
  EXPECT_THAT(monthlyRows(), IsEmpty());
}

// A backlog of week-old rows (after a long stop) is folded in batches, each its own transaction,
// with a pause between them: a writer that never waits gets in during each pause, and the month's
// totals come out as one fold would give them.
TEST_F(RollupTest, ABacklogIsFoldedInBatchesAndWritersGetInBetween) {
  markMonthDone();
  // Row i carries i bytes for key i % 3: k0 gets 3 + 6 + ... + 24 = 108, k1 gets 1 + 4 + ... + 25
  // = 117 and k2 gets 2 + 5 + ... + 23 = 100. The recent row of 1000 bytes must stay raw, and its
  // size lets the pause leave it out when it counts old rows.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
       "INSERT INTO traffic (uuid, domain, bytes, timestamp) SELECT 'k' || (i % 3), 'a.example', "
       "i, '" + toStoreText(kNow - days(8)) + "' FROM n");
  row("k1", "a.example", 1000, kNow - days(1));
  auto other = initDatabase(agent().store->path(),
                            StoreOptions{.busyTimeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(other) << other.error().message;
  std::vector<std::string> failures;
  std::vector<std::string> oldRowsLeft;
  FoldOptions options{.batchRows = 10, .pause = [&] {
                        // The id comes from the number of earlier pauses (r0, then r1), so a
                        // failed insert means a held lock and not a duplicate key.
                        if (auto done = (*other)->exec("INSERT INTO routers (id) VALUES ('r" +
                                                       std::to_string(oldRowsLeft.size()) + "')");
                            !done) {
                          failures.push_back(done.error().message);
                        }
                        oldRowsLeft.push_back(
                            rows("SELECT COUNT(*) FROM traffic WHERE bytes < 1000").at(0));
                        // The pause is the fold's turn: another batched job waits it out.
                        EXPECT_FALSE(testing_support::batchLockFree(*agent().store));
                        return true;
                      }};
  ASSERT_TRUE(foldOldTraffic(*agent().store, toStoreText(kNow - days(7)), kMonth, options));
  // 25 rows in batches of ten leave 15, then 5. The last batch is not full and ends the fold
  // without a third pause.
  EXPECT_THAT(oldRowsLeft, ElementsAre("15", "5"));
  EXPECT_TRUE(testing_support::batchLockFree(*agent().store));
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(monthlyRows(), ElementsAre("k0 2025-03 108", "k1 2025-03 117", "k2 2025-03 100"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 1000"));
  EXPECT_EQ(monthlyAnswer("k1"),
            R"({"total_bytes":1117,"uuid":"k1","year_month":"2025-03"})");
}

// The roll-up pauses 150 ms on its clock between batches, and a stop during a pause ends the fold
// there: the rest waits for the next roll-up, and nothing is counted twice or lost.
TEST_F(RollupTest, AStopBetweenBatchesLeavesTheRestForTheNextRollUp) {
  markMonthDone();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
       "INSERT INTO traffic (uuid, domain, bytes, timestamp) SELECT 'k1', 'a.example', 1, '" +
       toStoreText(kNow - days(8)) + "' FROM n");
  std::stop_source stop;
  // The stop is requested before the run starts, yet the first batch is still folded: the stop
  // takes effect in the pause after it. That gives one sleep, 10,000 rows moved and 5 left.
  stop.request_stop();
  ::testing::internal::CaptureStderr();
  aggregateStats(agent(), kNow, stop.get_token());
  EXPECT_THAT(logLines(::testing::internal::GetCapturedStderr()), IsEmpty());
  EXPECT_THAT(clock_.sleeps(), ElementsAre(std::chrono::milliseconds(150)));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-03 10000"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("5"));
  // The total is already right in this half-done state, because the handler adds the 5 raw rows to
  // the 10,000 stored bytes.
  EXPECT_EQ(monthlyAnswer("k1"), R"({"total_bytes":10005,"uuid":"k1","year_month":"2025-03"})");

  rollUp(kNow + std::chrono::minutes(10));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-03 10005"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("0"));
}

// Seen from March 2025, the same month a year earlier is the oldest one kept: 2024-03 stays and
// 2024-02 goes.
TEST_F(RollupTest, MonthsMoreThanTwelveMonthsOldArePruned) {
  markMonthDone();
  monthly("k1", "2024-02", 1);
  monthly("k1", "2024-03", 2);
  monthly("k1", "2025-02", 3);
  rollUp();
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2024-03 2", "k1 2025-02 3"));
}

TEST_F(RollupTest, DomainTotalsKeepTheHundredBusiestOfTheWeek) {
  markMonthDone();
  exec("CREATE TABLE domain_stats (domain TEXT PRIMARY KEY, total_bytes INTEGER, last_updated "
       "DATETIME DEFAULT CURRENT_TIMESTAMP)");
  // Stands for a domain from an earlier run that has no traffic this week. The roll-up must leave
  // such rows as they are, and not clear the table before it writes the new totals.
  exec("INSERT INTO domain_stats VALUES ('dropped.example', 5, '2000-01-01 00:00:00')");
  // Domain number i gets 10 * i bytes from k1 and i from k2, so 11 * i in all: d105 has 1155 and
  // d104 has 1144. The busiest hundred are d6 to d105, so d1 and d5 must be missing. If the row
  // that is too old were counted, d1 would come first.
  for (int i = 1; i <= 105; ++i) {
    row("k1", "d" + std::to_string(i) + ".example", i * 10, kNow - days(1));
    row("k2", "d" + std::to_string(i) + ".example", i, kNow - days(2));
  }
  row("k1", "d1.example", 100000, kNow - days(7) - seconds(1));  // too old to count
  rollUp();
  EXPECT_THAT(rows("SELECT COUNT(*) FROM domain_stats WHERE domain != 'dropped.example'"),
              ElementsAre("100"));
  EXPECT_THAT(rows("SELECT domain || ' ' || total_bytes FROM domain_stats ORDER BY total_bytes "
                   "DESC LIMIT 2"),
              ElementsAre("d105.example 1155", "d104.example 1144"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM domain_stats WHERE domain IN ('d1.example', "
                   "'d5.example')"),
              ElementsAre("0"));
  EXPECT_THAT(rows("SELECT total_bytes FROM domain_stats WHERE domain = 'dropped.example'"),
              ElementsAre("5"));
}

TEST_F(RollupTest, TheFirstRollUpOfAMonthMovesOnlyTheEndedMonthsRows) {
  // East of UTC: local midnight of March 1st is 18:30 UTC on February 28th.
  testing_support::ScopedTimeZone zone("Asia/Kolkata");
  // The month must be cut at local midnight. All the rows placed around it fall on February 28th
  // in UTC, so a cut by UTC date would move the 20 and 3 bytes into February as well.
  const TimePoint monthStart = utcTime(2025, 2, 28, 18, 30, 0);
  const TimePoint now = monthStart + std::chrono::minutes(5);
  monthly("k1", "2025-02", 1000);
  monthly("k1", "2024-12", 7);
  row("k1", "a.example", 100, monthStart - seconds(1));  // 23:59:59 local, February
  row("k1", "a.example", 20, monthStart);                 // 00:00:00 local, March
  row("k1", "b.example", 3, monthStart + seconds(60));
  row("k1", "a.example", 9, utcTime(2025, 1, 20));       // before a long stop: January's
  row("", "a.example", 5, monthStart - days(1));

  EXPECT_THAT(rollUp(now), ElementsAre("Traffic reset for new month: 2025-03"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 20", "k1 b.example 3"));
  // Each row goes to the month of its own time: the 9 bytes from January 20th make a new 2025-01
  // row and are not added to February, which grows from 1000 to 1100. The row with the empty uuid
  // appears in no month.
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2024-12 7", "k1 2025-01 9", "k1 2025-02 1100"));
  EXPECT_EQ(monthlyAnswer("k1"), R"({"total_bytes":23,"uuid":"k1","year_month":"2025-03"})");
  EXPECT_EQ(readFile("vormi_reset_2025-03"), "2025-03");
  struct stat info {};
  ASSERT_EQ(::stat(path("vormi_reset_2025-03").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_THAT(rows("SELECT year_month FROM traffic_reset"), ElementsAre("2025-03"));

  // The second run finds the month already done, so it logs nothing and this month's raw rows
  // stay.
  row("k1", "a.example", 100, now);
  EXPECT_THAT(rollUp(now + std::chrono::minutes(10)), IsEmpty());
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 20", "k1 b.example 3", "k1 a.example 100"));
}

// Neither record exists here, so the reset does run and logs its line, but it has no rows of an
// earlier month to move. Clearing the whole traffic table at this point would lose the 130 bytes
// of March.
TEST_F(RollupTest, AFreshStoreInMidMonthKeepsTheMonthsRows) {
  row("k1", "a.example", 100, kNow - days(2));
  row("k1", "a.example", 30, kNow - seconds(10));
  const std::string before = monthlyAnswer("k1");
  EXPECT_THAT(rollUp(), ElementsAre("Traffic reset for new month: " + kMonth));
  EXPECT_EQ(monthlyAnswer("k1"), before);
  EXPECT_EQ(before, R"({"total_bytes":130,"uuid":"k1","year_month":"2025-03"})");
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 100", "k1 a.example 30"));
  EXPECT_THAT(monthlyRows(), IsEmpty());
}

TEST_F(RollupTest, AFailedResetLeavesNoMarkAndIsTriedAgain) {
  row("k1", "a.example", 100, kNow - days(12));  // February's
  row("k1", "a.example", 40, kNow - days(8));    // March's, more than a week old
  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic_monthly "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto lines = rollUp();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Traffic reset for new month 2025-03 failed: disk full");
  // Neither record may be written after a failure, because either one would make the next roll-up
  // skip the reset, and February's row would then be folded into March.
  EXPECT_FALSE(exists("vormi_reset_" + kMonth));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_reset"), ElementsAre("0"));
  // Nothing moved, not even by the week's fold, which would count February's row in March.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 100", "k1 a.example 40"));

  exec("DROP TRIGGER refuse");
  EXPECT_THAT(rollUp(kNow + std::chrono::minutes(10)),
              ElementsAre("Traffic reset for new month: " + kMonth));
  // One run now does both jobs in order: the reset moves 100 bytes to February, then the weekly
  // fold takes the 40 bytes from March 2nd into March.
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-02 100", "k1 2025-03 40"));
  EXPECT_THAT(trafficRows(), IsEmpty());
  EXPECT_TRUE(exists("vormi_reset_" + kMonth));
}

TEST_F(RollupTest, OneResetPerMonthWhateverRestartsHappen) {
  struct Case {
    std::string name;
    bool marker;
    std::string recorded;  // "" for none
    bool resets;
  };
  const Case cases[] = {
      {"nothing says the month is done", false, "", true},
      {"the store says a past month", false, "2025-02", true},
      {"a reboot emptied /tmp but the store remembers", false, "2025-03", false},
      {"an upgrade in mid-month: only the old agent's marker", true, "", false},
      {"both say done", true, "2025-03", false},
  };
  for (const auto& c : cases) {
    // All cases share one store and one directory, so rows, totals and both records are cleared
    // before each case sets up its own.
    exec("DELETE FROM traffic; DELETE FROM traffic_monthly; DROP TABLE IF EXISTS traffic_reset;");
    std::filesystem::remove(path("vormi_reset_" + kMonth));
    if (c.marker) markMonthDone();
    if (!c.recorded.empty()) {
      exec("CREATE TABLE traffic_reset (id INTEGER PRIMARY KEY CHECK (id = 1), year_month TEXT "
           "NOT NULL); INSERT INTO traffic_reset VALUES (1, '" + c.recorded + "')");
    }
    row("k1", "a.example", 100, utcTime(2025, 2, 27));  // February's, within the week's fold
    const auto lines = rollUp();
    EXPECT_EQ(lines.size(), c.resets ? 1u : 0u) << c.name;
    // A reset moves February's row to February; when the month counts as reset already, the
    // week's fold takes it into this month like any week-old row.
    EXPECT_EQ(monthlyRows(), c.resets ? std::vector<std::string>{"k1 2025-02 100"}
                                      : std::vector<std::string>{"k1 2025-03 100"})
        << c.name;
    // Afterwards both records say this month is done.
    EXPECT_TRUE(exists("vormi_reset_" + kMonth) || !c.resets) << c.name;
    // Required in all the cases, so also where only the marker file existed: the roll-up then
    // writes the month into the store itself, and a later loss of the file does not cause a second
    // reset.
    EXPECT_THAT(rows("SELECT year_month FROM traffic_reset"), ElementsAre(kMonth)) << c.name;
  }
}

// January is the special case: the year goes down by one and the month becomes 12.
TEST(YearMonthTest, TheMonthBeforeCrossesTheYear) {
  EXPECT_EQ(previousYearMonth("2025-03"), "2025-02");
  EXPECT_EQ(previousYearMonth("2025-01"), "2024-12");
}

}  // namespace
}  // namespace tarvo
