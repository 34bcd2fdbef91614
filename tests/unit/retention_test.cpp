/*
 * Checks the daily clean-up of old traffic and delivered sync events against a real store, with
 * the time fixed at kNow. The clean-up deletes in batches, then compacts the file in steps, and
 * calls the pause function it was given in between; the tests use that callback to look at the
 * store in mid-run, to write from a second connection, or to stop the job by returning false.
 * Captured log lines show how far a run got, and SQL queries show what it left behind.
 */
#include "stats/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/metrics_store.h"
#include "database/users.h"
#include "fake_clock.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::FakeClock;
using testing_support::utcTime;

const TimePoint kNow = utcTime(2026, 12, 14, 12);

class RetentionTest : public testing_support::TempStoreTest {
 protected:
  // A failed query is recorded as a test failure and gives -1, which no count or page number can
  // equal, so the test goes on to its other checks.
  std::int64_t intOf(std::string_view sql) {
    auto value = store().queryInt(sql);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : -1;
  }
  // Runs the clean-up, returning its log lines.
  std::vector<std::string> cleanup(const CleanupPause& pause, const CleanupOptions& options) {
    testing::internal::CaptureStderr();
    auto done = cleanupOldTraffic(store(), kNow, pause, options);
    auto lines = testing_support::logLines(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(done) << done.error().message;
    return lines;
  }
};

TEST_F(RetentionTest, FileShrinksInStepsAndWritersOfAnotherConnectionGetInBetween) {
  // 20,000 rows older than six months (about 1,900 pages with their indexes) and 100 recent ones.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20100) "
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) "
      "SELECT printf('%036d', i % 500), printf('host-%d.%s.example', i, hex(randomblob(30))), i, "
      "CASE WHEN i <= 20000 THEN '2026-01-01 00:00:00' ELSE '2026-12-01 00:00:00' END FROM n");
  while (!store().checkpointCaughtUp()) std::this_thread::sleep_for(1ms);
  // Moves what is still in the write-ahead log into the database file and empties the log;
  // otherwise the size taken next could miss many of the inserted pages.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto path = store().path();
  const auto sizeBefore = std::filesystem::file_size(path);

  // Another process's writers: they fail at once, without waiting, while the write lock is held.
  auto other = initDatabase(path, StoreOptions{.busyTimeout = 0ms});
  ASSERT_TRUE(other) << other.error().message;
  FakeClock clock(kNow);
  std::vector<std::string> failures;
  std::vector<std::int64_t> pageCounts;
  int pauses = 0;
  // Runs inside the clean-up, once per pause. With a busy timeout of zero, the two inserts through
  // the other connection succeed only if the clean-up holds no write transaction at that moment.
  // The fake clock notes the requested length for the check on sleeps below.
  auto pause = [&](std::chrono::microseconds length) {
    clock.sleepFor(length, {});
    ++pauses;
    User key;
    key.UUID = "key-created-in-pause-" + std::to_string(pauses);
    if (auto created = insertUserRow(**other, key); !created) {
      failures.push_back(created.error().message);
    }
    SystemMetrics sample;
    sample.Timestamp = clock.now();
    if (auto saved = saveSystemMetrics(**other, sample); !saved) {
      failures.push_back(saved.error().message);
    }
    pageCounts.push_back(intOf("PRAGMA page_count"));
    // Each batch's pause is still the clean-up's turn: a fold's backlog waits it out.
    if (testing_support::batchLockFree(store())) failures.push_back("batch lock free in a pause");
    return true;
  };
  // With 3000 rows a batch, 20,000 old rows take six full batches and one of 2000. The pauses
  // after them fill pageCounts[0] to [6], and the compaction's pauses follow from index 7.
  const CleanupOptions options{.deleteBatchRows = 3000, .compactStepPages = 200, .pause = 250ms};
  EXPECT_THAT(cleanup(pause, options),
              ElementsAre("Starting traffic cleanup (6 months retention)...",
                          "Traffic cleanup completed: 20000 records deleted",
                          "Sync queue cleanup: 0 delivered events deleted"));

  EXPECT_THAT(failures, ElementsAre());
  // Each pause tried one user and one sample, so both counts equal the number of pauses only if
  // every insert got in and was kept.
  EXPECT_EQ(intOf("SELECT COUNT(*) FROM users WHERE uuid GLOB 'key-created-in-pause-*'"), pauses);
  EXPECT_EQ(intOf("SELECT COUNT(*) FROM system_metrics"), pauses);
  EXPECT_EQ(intOf("SELECT COUNT(*) FROM traffic"), 100);
  EXPECT_EQ(intOf("PRAGMA freelist_count"), 0);
  // Seven delete batches, then the compaction: at least five steps, each pause after one of them
  // finding the file shorter than the one before.
  ASSERT_GE(pageCounts.size(), 7u + 5u);
  // Starts at index 7, so the first comparison sets the first compaction step against the last
  // delete batch. Deleting rows only puts pages on the free list; the page count falls when
  // compaction hands them back.
  int shrinkingSteps = 0;
  for (std::size_t i = 7; i < pageCounts.size(); ++i) {
    if (pageCounts[i] < pageCounts[i - 1]) ++shrinkingSteps;
  }
  EXPECT_GE(shrinkingSteps, 5);
  for (auto slept : clock.sleeps()) EXPECT_EQ(slept, 250ms);
  // The file itself is cut, not only its page count, once the log's copy has run.
  while (!store().checkpointCaughtUp()) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::filesystem::file_size(path), sizeBefore / 4);
}

TEST_F(RetentionTest, DeliveredEventsGoAfterThirtyDaysPendingAndParkedOnesStay) {
  struct Case {
    std::string action;
    std::string status;
    int attempts;
    std::chrono::hours age;  // of processed_at for delivered events, of created_at otherwise
    bool kept;
  };
  const Case cases[] = {
      {"delivered-31-days-ago", "processed", 0, 31 * 24h, false},
      {"delivered-30-days-and-an-hour-ago", "processed", 1, 30 * 24h + 1h, false},
      {"delivered-29-days-ago", "processed", 0, 29 * 24h, true},
      {"delivered-today", "processed", 0, 1h, true},
      {"pending-60-days", "pending", 0, 60 * 24h, true},
      {"pending-one-failure-60-days", "pending", 1, 60 * 24h, true},
      {"parked-60-days", "pending", 3, 60 * 24h, true},
      {"parked-a-year", "pending", 5, 365 * 24h, true},
  };
  for (int copy = 0; copy < 3; ++copy) {  // three of each: more than one batch of two
    for (const Case& c : cases) {
      const std::string at = toStoreText(kNow - c.age);
      const bool delivered = c.status == "processed";
      // Delivered events carry the same time in both columns. The others have NULL in
      // processed_at, so only created_at shows their age, and that must not get them deleted.
      exec(
          "INSERT INTO sync_queue (action, payload, status, attempts, created_at, processed_at) "
          "VALUES ('" +
          c.action + "', '{}', '" + c.status + "', " + std::to_string(c.attempts) + ", '" + at +
          "', " + (delivered ? "'" + at + "'" : std::string("NULL")) + ")");
    }
  }
  // Follows the order of the cases: the first copy inserts them in that order, so sorting the
  // groups by MIN(id) gives the same sequence.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.kept) expected.push_back(c.action + " x3");
  }
  // Two of the cases are past the limit, with three copies of each, hence 6 deleted events, in
  // three batches of two.
  EXPECT_THAT(cleanup([](auto) { return true; }, {.deleteBatchRows = 2}),
              ElementsAre("Starting traffic cleanup (6 months retention)...",
                          "Traffic cleanup completed: 0 records deleted",
                          "Sync queue cleanup: 6 delivered events deleted"));
  EXPECT_EQ(rows("SELECT action || ' x' || COUNT(*) FROM sync_queue GROUP BY action ORDER BY "
                 "MIN(id)"),
            expected);
}

TEST_F(RetentionTest, AStopDuringAPauseEndsTheJobQuietly) {
  exec(
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('k', 'a', 1, "
      "'2020-01-01 00:00:00'), ('k', 'b', 1, '2020-01-01 00:00:00')");
  int pauses = 0;
  auto stopAtOnce = [&](auto) {
    ++pauses;
    return false;
  };
  // The first batch deletes one of the two rows, then the pause returns false. The completion line
  // and the sync queue line must both be absent.
  EXPECT_THAT(cleanup(stopAtOnce, {.deleteBatchRows = 1}),
              ElementsAre("Starting traffic cleanup (6 months retention)..."));
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(intOf("SELECT COUNT(*) FROM traffic"), 1);  // the next day's run takes the rest
}

TEST_F(RetentionTest, AStoreWithoutIncrementalVacuumEndsTheCompaction) {
  // SQLite applies a switch to or from auto_vacuum=NONE on an existing database only when VACUUM
  // rebuilds the file, so both statements are needed.
  exec("PRAGMA auto_vacuum=NONE; VACUUM");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO traffic (uuid, domain, bytes, timestamp) "
      "SELECT 'k', hex(randomblob(100)), i, '2020-01-01 00:00:00' FROM n");
  int pauses = 0;
  // The limit of 1000 ends a compaction that would repeat without progress, so such a loop shows
  // as a wrong pause count and not as a hanging test.
  auto count = [&](auto) { return ++pauses < 1000; };
  EXPECT_THAT(cleanup(count, {.deleteBatchRows = 5000}),
              ElementsAre("Starting traffic cleanup (6 months retention)...",
                          "Traffic cleanup completed: 2000 records deleted",
                          "Sync queue cleanup: 0 delivered events deleted"));
  EXPECT_EQ(pauses, 1);  // after the one delete batch; the first step handed nothing back
  EXPECT_GT(intOf("PRAGMA freelist_count"), 0);
}

}  // namespace
}  // namespace tarvo
