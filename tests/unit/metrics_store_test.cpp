/*
 * Exercises the life of a metrics sample in a temporary database: it is saved raw, averaged into
 * five-minute rows, averaged again into hourly rows, pruned by age and read back as the current
 * value or as a history. Every operation that depends on the time is given its "now" by the test,
 * so window edges can be placed to the second. Rows for the roll-up tables are often inserted
 * directly, which lets a test check one stage without running the one before it.
 */
#include "database/metrics_store.h"

#include <gtest/gtest.h>

#include "stats/retention.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be a valid store time such as
// "2026-12-14 12:00:05".
TimePoint at(const std::string& text) { return *parseStoreTime(text); }

class MetricsStoreTest : public testing_support::TempStoreTest {
 protected:
  // Users are half the connections by integer division, so 4 connections store 2 users and 3 store
  // 1.
  void sample(const std::string& time, double cpu, std::int64_t connections = 0,
              double rx = 0) {
    SystemMetrics m;
    m.Timestamp = at(time);
    m.CPUUsage = cpu;
    m.MemoryUsage = 50;
    m.RxBandwidth = rx;
    m.ActiveConnections = connections;
    m.ActiveUsers = connections / 2;
    ASSERT_TRUE(saveSystemMetrics(store(), m));
  }
  // "bucket|cpu avg|cpu max|connections avg" of a roll-up table.
  std::vector<std::string> buckets(const std::string& table) {
    // Joining the columns as text exposes the stored form of each value: a whole CPU average reads
    // "70.0", while a whole connections average reads "4".
    return rows("SELECT timestamp || '|' || cpu_usage_avg || '|' || cpu_usage_max || '|' || "
                "active_connections_avg FROM " + table + " ORDER BY timestamp");
  }
};

TEST_F(MetricsStoreTest, FiveMinuteBucketsStartOnTheirBoundary) {
  sample("2026-12-14 12:00:05", 10, 2);
  sample("2026-12-14 12:04:55", 30, 3);
  sample("2026-12-14 12:05:00", 50, 4);
  sample("2026-12-14 12:57:59", 70, 0);
  ASSERT_TRUE(aggregate5MinuteMetrics(store(), at("2026-12-14 13:00:00")));
  // Only what the window reaches (from 12:50:00): the 12:55 bucket.
  EXPECT_EQ(buckets("system_metrics_5min"),
            std::vector<std::string>{"2026-12-14 12:55:00|70.0|70.0|0"});
  // Ten minutes before 12:14 is 12:04, which is moved down to the bucket boundary at 12:00. The
  // sample of 12:00:05 therefore still counts, giving (10 + 30) / 2 = 20.0; a window starting at
  // 12:04 would have left only the 30. The 12:55 row from the earlier run stays as it was.
  ASSERT_TRUE(aggregate5MinuteMetrics(store(), at("2026-12-14 12:14:00")));
  EXPECT_EQ(buckets("system_metrics_5min"),
            (std::vector<std::string>{"2026-12-14 12:00:00|20.0|30.0|2.5",
                                      "2026-12-14 12:05:00|50.0|50.0|4",
                                      "2026-12-14 12:55:00|70.0|70.0|0"}));
}

TEST_F(MetricsStoreTest, ALaterRunNeverRewritesABucketFromPartOfItsSamples) {
  // Samples every minute from 12:00 to 12:14; runs every 5 minutes as the collector does.
  for (int minute = 0; minute < 15; ++minute) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-14 12:%02d:30", minute);
    // The CPU value equals the minute, so the 12:05 bucket holds 5 to 9, with average 7 and
    // maximum 9. A rewrite that saw only minutes 7 to 9 would show up as an average of 8.
    sample(time, minute);
  }
  for (const char* run : {"2026-12-14 12:05:00", "2026-12-14 12:10:00", "2026-12-14 12:15:00",
                          "2026-12-14 12:20:00"}) {
    ASSERT_TRUE(aggregate5MinuteMetrics(store(), at(run)));
  }
  // The run at 12:20 reaches back to 12:10:00, the run at 12:15 to 12:05:00: each bucket keeps
  // the average and maximum of all five of its samples.
  EXPECT_EQ(buckets("system_metrics_5min"),
            (std::vector<std::string>{"2026-12-14 12:00:00|2.0|4.0|0",
                                      "2026-12-14 12:05:00|7.0|9.0|0",
                                      "2026-12-14 12:10:00|12.0|14.0|0"}));
}

TEST_F(MetricsStoreTest, HourlyBucketsAverageTheFiveMinuteRows) {
  exec("INSERT INTO system_metrics_5min (timestamp, cpu_usage_avg, cpu_usage_max, "
       "active_connections_avg) VALUES ('2026-12-14 09:55:00', 90, 99, 1), "
       "('2026-12-14 10:00:00', 10, 40, 1), ('2026-12-14 10:05:00', 20, 30, 2), "
       "('2026-12-14 10:55:00', 30, 35, 4), ('2026-12-14 11:00:00', 5, 5, 0)");
  // Now 12:10: the window starts at 10:00:00, the start of the hour of 10:10.
  ASSERT_TRUE(aggregateHourlyMetrics(store(), at("2026-12-14 12:10:00")));
  // The 10:00 row averages 10, 20 and 30 to 20.0 but takes its maximum, 40, from the five-minute
  // maxima, not from the averages. Connections give (1 + 2 + 4) / 3. The 09:55 row lies before the
  // window, so its 99 appears nowhere.
  EXPECT_EQ(buckets("system_metrics_hourly"),
            (std::vector<std::string>{"2026-12-14 10:00:00|20.0|40.0|2.33333333333333",
                                      "2026-12-14 11:00:00|5.0|5.0|0"}));
}

TEST_F(MetricsStoreTest, RetentionOfEachTable) {
  // Each table gets one row just before its limit and one just after. Counted back from noon on 14
  // December, the limits fall on 13 December for raw samples, 7 December for five-minute rows, 15
  // September (90 days) for hourly rows and 14 June for traffic.
  const TimePoint now = at("2026-12-14 12:00:00");
  sample("2026-12-13 11:59:59", 1);
  sample("2026-12-13 12:00:01", 2);
  exec("INSERT INTO system_metrics_5min (timestamp) VALUES ('2026-12-07 11:59:00'), "
       "('2026-12-07 12:01:00');"
       "INSERT INTO system_metrics_hourly (timestamp) VALUES ('2026-09-15 11:00:00'), "
       "('2026-09-15 13:00:00');"
       "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES "
       "('k', 'a', 1, '2026-06-14 11:00:00'), ('k', 'b', 2, '2026-06-14 13:00:00')");
  ASSERT_TRUE(cleanupOldMetrics(store(), now));
  EXPECT_EQ(rows("SELECT timestamp FROM system_metrics"),
            std::vector<std::string>{"2026-12-13 12:00:01"});
  EXPECT_EQ(rows("SELECT timestamp FROM system_metrics_5min"),
            std::vector<std::string>{"2026-12-07 12:01:00"});
  EXPECT_EQ(rows("SELECT timestamp FROM system_metrics_hourly"),
            std::vector<std::string>{"2026-09-15 13:00:00"});
  // The callback ignores its argument and returns true at once, so the test spends no time waiting
  // in it.
  const auto noPause = [](auto) { return true; };
  ASSERT_TRUE(cleanupOldTraffic(store(), now, noPause));
  EXPECT_EQ(rows("SELECT domain FROM traffic"), std::vector<std::string>{"b"});
  ASSERT_TRUE(cleanupOldTraffic(store(), now, noPause));  // nothing to delete is no error
}

TEST_F(MetricsStoreTest, AFailingFirstPruneLeavesTheOtherTables) {
  // SQLite fires a delete trigger once for each row, so the old row in system_metrics is needed
  // for the refusal to happen at all. The five-minute row is also long past its limit, and its
  // survival shows that the first error ends the clean-up.
  exec("INSERT INTO system_metrics_5min (timestamp) VALUES ('2020-01-01 00:00:00');"
       "CREATE TRIGGER refuse BEFORE DELETE ON system_metrics BEGIN SELECT RAISE(ABORT, 'no'); END;"
       "INSERT INTO system_metrics (timestamp) VALUES ('2020-01-01 00:00:00')");
  auto done = cleanupOldMetrics(store(), at("2026-12-14 12:00:00"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM system_metrics_5min"), std::vector<std::string>{"1"});
}

TEST_F(MetricsStoreTest, CurrentIsTheLatestSample) {
  // An empty table is reported as an error, not as a sample full of zeros.
  auto none = getCurrentMetrics(store());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "sql: no rows in result set");
  sample("2026-12-14 12:00:10", 12.5, 3, 0.25);
  sample("2026-12-14 12:00:20", 13.5, 4, 0.5);
  auto current = getCurrentMetrics(store());
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->Timestamp, at("2026-12-14 12:00:20"));
  EXPECT_EQ(current->CPUUsage, 13.5);
  EXPECT_EQ(current->RxBandwidth, 0.5);
  EXPECT_EQ(current->ActiveConnections, 4);
  EXPECT_EQ(current->ActiveUsers, 2);
}

TEST_F(MetricsStoreTest, HistoryPeriodsAndTheirTables) {
  const TimePoint now = at("2026-12-14 12:00:00");
  sample("2026-12-14 11:30:00", 1);
  sample("2026-12-14 10:00:00", 2);
  sample("2026-12-13 13:00:00", 3);
  sample("2026-12-13 11:00:00", 4);  // older than a day
  exec("INSERT INTO system_metrics_5min (timestamp, cpu_usage_avg, active_connections_avg, "
       "active_users_avg) VALUES ('2026-12-10 00:00:00', 5, 12.5, 1.9), "
       "('2026-12-01 00:00:00', 6, 1, 1);"
       "INSERT INTO system_metrics_hourly (timestamp, cpu_usage_avg) VALUES "
       "('2026-11-20 00:00:00', 7), ('2026-10-01 00:00:00', 8), ('2026-08-01 00:00:00', 9)");
  // The lambda returns a value, which rules out ASSERT_TRUE, so the explicit check keeps a failed
  // result from being dereferenced.
  auto cpus = [&](std::string_view period) {
    std::vector<double> out;
    auto history = getMetricsHistory(store(), period, now);
    EXPECT_TRUE(history) << period;
    if (history) {
      for (const auto& row : *history) out.push_back(row.CPUUsage);
    }
    return out;
  };
  EXPECT_EQ(cpus("1h"), std::vector<double>{1});
  EXPECT_EQ(cpus("24h"), (std::vector<double>{3, 2, 1}));
  // A period is matched whole and with its case, so "7D" is not "7d". Whatever matches no known
  // period gets the 24-hour history, and its text has no other effect.
  for (std::string_view other : {"", "2h", "7D", "weekly", "24h'; DROP TABLE users; --"}) {
    EXPECT_EQ(cpus(other), (std::vector<double>{3, 2, 1})) << other;
  }
  // Longer periods read the roll-up tables: 7d the five-minute rows, 30d and 90d the hourly ones.
  // The 90-day window starts on 15 September, so the October row is in and the August row is out,
  // with the oldest row first.
  EXPECT_EQ(cpus("7d"), std::vector<double>{5});
  EXPECT_EQ(cpus("30d"), std::vector<double>{7});
  EXPECT_EQ(cpus("90d"), (std::vector<double>{8, 7}));

  auto week = getMetricsHistory(store(), "7d", now);
  ASSERT_TRUE(week);
  EXPECT_EQ((*week)[0].ActiveConnections, 12);  // cut, not rounded
  EXPECT_EQ((*week)[0].ActiveUsers, 1);
  EXPECT_EQ((*week)[0].Timestamp, at("2026-12-10 00:00:00"));

  // A window without rows succeeds with an empty list, unlike getCurrentMetrics(), which fails
  // when it finds nothing.
  auto empty = getMetricsHistory(store(), "1h", at("2030-01-01 00:00:00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarvo
