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
using ::testing::ElementsAreArray;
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
  void SetUp() override {
    StatsFixture::SetUp();
    agent().clock = &clock_;
  }
  void row(const std::string& uuid, const std::string& domain, std::int64_t bytes,
           TimePoint at) {
    exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('" + uuid + "', '" +
         domain + "', " + std::to_string(bytes) + ", '" + toStoreText(at) + "')");
  }
  void monthly(const std::string& uuid, const std::string& month, std::int64_t bytes) {
    exec("INSERT INTO traffic_monthly (uuid, year_month, bytes, updated_at) VALUES ('" + uuid +
         "', '" + month + "', " + std::to_string(bytes) + ", '2000-01-01 00:00:00')");
  }
  void markMonthDone() { writeFile("vormi_reset_" + kMonth, kMonth); }
  std::vector<std::string> monthlyRows() {
    return rows("SELECT uuid || ' ' || year_month || ' ' || bytes FROM traffic_monthly "
                "ORDER BY year_month, uuid");
  }
  std::string monthlyAnswer(const std::string& uuid) {
    Request request;
    request.params = {{"uuid", uuid}};
    return getKeyMonthlyStatsHandler(agent(), request).body;
  }
  // Runs a roll-up at `at` and returns its log lines.
  // 10,005 rows of one byte of k1 at `stamp`: a batch of 10,000 and 5 more.
  void oneByteRows(const std::string& stamp) {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
         "INSERT INTO traffic (uuid, domain, bytes, timestamp) SELECT 'k1', 'a.example', 1, '" +
         stamp + "' FROM n");
  }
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
  oneByteRows(toStoreText(kNow - days(8)));
  std::stop_source stop;
  stop.request_stop();
  ::testing::internal::CaptureStderr();
  aggregateStats(agent(), kNow, stop.get_token());
  EXPECT_THAT(logLines(::testing::internal::GetCapturedStderr()), IsEmpty());
  EXPECT_THAT(clock_.sleeps(), ElementsAre(std::chrono::milliseconds(150)));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-03 10000"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("5"));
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

// ---- the month's reset in batches ----

// East of UTC, so that each batch has to read its rows' local month: local midnight of March 1st
// is 18:30 UTC on February 28th.
class BatchedResetTest : public RollupTest {
 protected:
  void SetUp() override {
    RollupTest::SetUp();
    clock_.set(kResetAt);
  }
  static constexpr std::string_view kStart = "2025-02-28 18:30:00";
  const TimePoint kResetAt = utcTime(2025, 2, 28, 18, 35, 0);

  // 40 rows of the ended months, oldest first: 35 of February (three keys and the empty one),
  // 4 of January (from before a long stop), one stamped in January in UTC and in February in
  // local time; and 3 of March (one on its first second), which stay. 40 make whole batches of
  // 10: the month's record comes with a fifth batch that has no rows.
  void endedMonthRows() {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
         "INSERT INTO traffic (uuid, domain, bytes, timestamp) SELECT CASE WHEN i % 13 = 0 THEN "
         "'' ELSE 'k' || (i % 3) END, 'd' || (i % 4) || '.example', i, CASE WHEN i > 35 THEN "
         "'2025-01-2' || (i - 35) || ' 10:00:00' ELSE datetime('2025-02-01 00:00:00', '+' || "
         "(i * 19) || ' hours') END FROM n");
    row("k1", "a.example", 1000, utcTime(2025, 1, 31, 20, 0, 0));
    row("k1", "a.example", 5000, utcTime(2025, 2, 28, 18, 30, 0));
    row("k2", "a.example", 6000, utcTime(2025, 2, 28, 18, 31, 0));
    row("k1", "b.example", 7000, utcTime(2025, 2, 28, 18, 34, 0));
    expected_ = bytesPerMonth();
    ASSERT_THAT(expected_, ElementsAre("k0 2025-01 36", "k1 2025-01 37", "k2 2025-01 38",
                                       "k0 2025-02 198", "k1 2025-02 1197", "k2 2025-02 196"));
  }
  // Each key's bytes per local month of the ended months, wherever they are: in their monthly
  // row or still in `traffic`. A reset moves bytes between the two and changes none of these.
  std::vector<std::string> bytesPerMonth() {
    return rows("SELECT uuid || ' ' || m || ' ' || SUM(b) FROM (SELECT uuid, year_month AS m, "
                "bytes AS b FROM traffic_monthly UNION ALL SELECT uuid, strftime('%Y-%m', "
                "timestamp, 'localtime'), bytes FROM traffic WHERE uuid != '' AND timestamp < '" +
                std::string(kStart) + "') GROUP BY uuid, m ORDER BY m, uuid");
  }
  // The running totals against the rows they stand for ("" when they agree).
  std::vector<std::string> totalsBesideRows() {
    return rows(
        "SELECT 'key ' || uuid FROM (SELECT uuid, bytes, rows, last_seen FROM traffic_keys EXCEPT "
        "SELECT uuid, SUM(bytes), COUNT(*), MAX(timestamp) FROM traffic GROUP BY uuid) UNION ALL "
        "SELECT 'row of ' || uuid FROM (SELECT uuid, SUM(bytes), COUNT(*), MAX(timestamp) FROM "
        "traffic GROUP BY uuid EXCEPT SELECT uuid, bytes, rows, last_seen FROM traffic_keys) "
        "UNION ALL SELECT 'hour ' || hour FROM (SELECT hour, uuid, bytes, rows FROM "
        "traffic_key_hours EXCEPT SELECT substr(timestamp, 1, 13), uuid, SUM(bytes), COUNT(*) "
        "FROM traffic GROUP BY 1, 2) UNION ALL SELECT 'domain ' || domain FROM (SELECT domain, "
        "bytes, rows FROM traffic_domains EXCEPT SELECT domain, SUM(bytes), COUNT(*) FROM "
        "traffic GROUP BY domain)");
  }
  Result<ResetOutcome> reset(const FoldOptions& options) {
    return resetTrafficMonth(*agent().store, kStart, kMonth, "2025-02", options);
  }
  std::vector<std::string> progress() {
    return rows("SELECT year_month || ' ' || moved_rows || ' ' || batches FROM "
                "traffic_reset_progress");
  }
  testing_support::ScopedTimeZone zone_{"Asia/Kolkata"};
  std::vector<std::string> expected_;
};

// Each batch moves its rows and commits with the progress row; in each pause a writer that never
// waits gets in, and the month counts as reset only once the last batch is in.
TEST_F(BatchedResetTest, TheResetGoesInBatchesAndWritersGetInBetween) {
  endedMonthRows();
  auto other = initDatabase(agent().store->path(),
                            StoreOptions{.busyTimeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(other) << other.error().message;
  std::vector<std::string> failures, seen;
  const FoldOptions options{.batchRows = 10, .pause = [&] {
                              const std::string n = std::to_string(seen.size());
                              if (auto done = (*other)->exec("INSERT INTO routers (id) VALUES ('r" +
                                                             n + "')");
                                  !done) {
                                failures.push_back(done.error().message);
                              }
                              EXPECT_FALSE(testing_support::batchLockFree(*agent().store));
                              EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_reset"),
                                          ElementsAre("0"));
                              EXPECT_EQ(bytesPerMonth(), expected_);
                              EXPECT_THAT(totalsBesideRows(), IsEmpty());
                              seen.push_back(progress().at(0));
                              return true;
                            }};
  auto done = reset(options);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, ResetOutcome::Done);
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(seen, ElementsAre("2025-03 10 1", "2025-03 20 2", "2025-03 30 3", "2025-03 40 4"));
  EXPECT_TRUE(testing_support::batchLockFree(*agent().store));
  EXPECT_THAT(rows("SELECT year_month FROM traffic_reset"), ElementsAre(kMonth));
  EXPECT_THAT(progress(), IsEmpty());
  EXPECT_THAT(monthlyRows(), ElementsAreArray(expected_));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 5000", "k2 a.example 6000",
                                         "k1 b.example 7000"));
  EXPECT_THAT(totalsBesideRows(), IsEmpty());
}

// Cut short after some batches, by a stop or by a store fault, the reset has moved whole batches
// only; the next roll-up goes on from the rows left and ends with each byte in its month once.
TEST_F(BatchedResetTest, AnInterruptedResetGoesOnAtTheNextRollUp) {
  enum class Cut { Stop, FailedDelete, FailedRecord };
  struct Case {
    std::string name;
    std::size_t afterBatches;
    Cut cut;
    std::string progress;  // the progress row once cut
  };
  const Case cases[] = {
      {"a stop after the first batch", 1, Cut::Stop, "2025-03 10 1"},
      {"a stop when every row has moved but the record is not written", 4, Cut::Stop,
       "2025-03 40 4"},
      {"the third batch fails", 2, Cut::FailedDelete, "2025-03 20 2"},
      {"the last batch cannot record the month", 4, Cut::FailedRecord, "2025-03 40 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM traffic; DELETE FROM traffic_monthly; DELETE FROM traffic_reset_progress; "
         "DROP TABLE IF EXISTS traffic_reset; DROP TRIGGER IF EXISTS refuse");
    std::filesystem::remove(path("vormi_reset_" + kMonth));
    endedMonthRows();
    std::size_t pauses = 0;
    const FoldOptions options{.batchRows = 10, .pause = [&] {
                                if (++pauses < c.afterBatches) return true;
                                if (c.cut == Cut::FailedDelete) {
                                  exec("CREATE TRIGGER refuse BEFORE DELETE ON traffic BEGIN "
                                       "SELECT RAISE(ABORT, 'disk full'); END");
                                } else if (c.cut == Cut::FailedRecord) {
                                  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic_reset "
                                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
                                }
                                return c.cut != Cut::Stop;
                              }};
    auto cut = reset(options);
    if (c.cut == Cut::Stop) {
      ASSERT_TRUE(cut) << cut.error().message;
      EXPECT_EQ(*cut, ResetOutcome::Stopped);
    } else {
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().message, "disk full");
    }
    EXPECT_THAT(progress(), ElementsAre(c.progress));
    EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_reset"), ElementsAre("0"));
    EXPECT_EQ(bytesPerMonth(), expected_);
    EXPECT_THAT(totalsBesideRows(), IsEmpty());

    exec("DROP TRIGGER IF EXISTS refuse");
    EXPECT_THAT(rollUp(kResetAt + std::chrono::minutes(10)),
                ElementsAre("Traffic reset for new month: " + kMonth));
    EXPECT_THAT(monthlyRows(), ElementsAreArray(expected_));
    EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("3"));
    EXPECT_THAT(progress(), IsEmpty());
    EXPECT_THAT(rows("SELECT year_month FROM traffic_reset"), ElementsAre(kMonth));
    EXPECT_TRUE(exists("vormi_reset_" + kMonth));
    EXPECT_THAT(totalsBesideRows(), IsEmpty());
  }
}

// A stop between two of the reset's batches ends the roll-up's reset there, and the week's fold
// waits: it would count the unmoved rows of February (older than a week) in March. No marker and
// no line until the next roll-up has moved the rest.
TEST_F(BatchedResetTest, TheFoldWaitsUntilTheResetIsRecorded) {
  oneByteRows("2025-02-20 12:00:00");
  std::stop_source stop;
  stop.request_stop();
  ::testing::internal::CaptureStderr();
  aggregateStats(agent(), kResetAt, stop.get_token());
  EXPECT_THAT(logLines(::testing::internal::GetCapturedStderr()), IsEmpty());
  EXPECT_THAT(clock_.sleeps(), ElementsAre(std::chrono::milliseconds(150)));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-02 10000"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("5"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_reset"), ElementsAre("0"));
  EXPECT_FALSE(exists("vormi_reset_" + kMonth));

  EXPECT_THAT(rollUp(kResetAt + std::chrono::minutes(10)),
              ElementsAre("Traffic reset for new month: " + kMonth));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-02 10005"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("0"));
}

// A reset longer than the roll-up's time leaves the rest to the next roll-up, as a stop does,
// so the poll after it is not held up; the fold waits meanwhile.
TEST_F(BatchedResetTest, AResetPastTheRollupsTimeGoesOnAtTheNextRollup) {
  oneByteRows("2025-02-20 12:00:00");
  ::testing::internal::CaptureStderr();
  aggregateStats(agent(), kResetAt, {}, std::chrono::milliseconds(0));
  EXPECT_THAT(logLines(::testing::internal::GetCapturedStderr()), IsEmpty());
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-02 10000"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic_reset"), ElementsAre("0"));

  EXPECT_THAT(rollUp(kResetAt + std::chrono::minutes(10)),
              ElementsAre("Traffic reset for new month: " + kMonth));
  EXPECT_THAT(monthlyRows(), ElementsAre("k1 2025-02 10005"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic"), ElementsAre("0"));
}

// January is the special case: the year goes down by one and the month becomes 12.
TEST(YearMonthTest, TheMonthBeforeCrossesTheYear) {
  EXPECT_EQ(previousYearMonth("2025-03"), "2025-02");
  EXPECT_EQ(previousYearMonth("2025-01"), "2024-12");
}

}  // namespace
}  // namespace tarvo
