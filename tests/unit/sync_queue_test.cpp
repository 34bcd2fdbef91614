/*
 * Follows key events through a queue table: an action and a JSON payload are added, read back
 * oldest first in a limited batch, then marked processed or charged with a failed attempt, and
 * delivered ones are at last deleted in batches. The tests call the queue functions on a store and
 * check the effect with plain SQL. They name events by literal ids, so they rely on a new table in
 * which ids start at 1.
 */
#include "database/sync_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "temp_store.h"

namespace tarvo {
namespace {

using testing::ElementsAre;

class SyncQueueTest : public testing_support::TempStoreTest {
 protected:
  // An error is recorded as a failure and gives an empty list, so a test can index the result only
  // after checking its size.
  std::vector<SyncItem> pending() {
    auto items = getPendingSyncItems(store());
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<SyncItem>{};
  }
};

TEST(KeyEventPayloadTest, OneCompactUuidMemberHoldingTheKeyText) {
  struct Case {
    std::string key;
    std::string payload;
  };
  const Case cases[] = {
      {"5f2b1c3e-0000-4000-8000-000000000001",
       R"({"uuid":"5f2b1c3e-0000-4000-8000-000000000001"})"},
      {"", R"({"uuid":""})"},
      {"a\"b<c>&d\\e", R"({"uuid":"a\"b\u003cc\u003e\u0026d\\e"})"},
  };
  for (const auto& c : cases) {
    std::string payload = keyEventPayload(c.key);
    EXPECT_EQ(payload, c.payload);
    auto parsed = boost::json::parse(payload);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.as_object().size(), 1u);
    EXPECT_EQ(parsed.at("uuid").as_string(), c.key);
  }
}

TEST_F(SyncQueueTest, QueuedEventIsPendingWithItsExactBytes) {
  std::string payload = keyEventPayload("k\"<1");
  ASSERT_TRUE(addToSyncQueue(store(), "create_user", payload));
  // Conditions print as 1 or 0 in SQLite, so "pending,0,1,1" reads as no attempts, no processing
  // time, and a creation time that is not in the future.
  EXPECT_THAT(rows("SELECT status || ',' || attempts || ',' || (processed_at IS NULL) || ',' || "
                   "(created_at <= datetime('now')) FROM sync_queue"),
              ElementsAre("pending,0,1,1"));
  EXPECT_THAT(pending(), ElementsAre(SyncItem{1, "create_user", R"({"uuid":"k\"\u003c1"})"}));
}

TEST_F(SyncQueueTest, OldestFirstByQueueTimeAtMostOneHundred) {
  // Ids and queue times run in opposite directions here.
  exec(
      "INSERT INTO sync_queue (action, payload, created_at) VALUES "
      "('late', 'p1', '2025-01-02 00:00:00'), ('early', 'p2', '2025-01-01 00:00:00')");
  EXPECT_THAT(pending(), ElementsAre(SyncItem{2, "early", "p2"}, SyncItem{1, "late", "p1"}));

  // Adds 103 events to the two above, 105 in all, each a second later than the one before. The
  // limit of 100 takes the two older events and then bulk payloads 1 to 98, so index 99 holds
  // "98".
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 103) "
      "INSERT INTO sync_queue (action, payload, created_at) "
      "SELECT 'bulk', i, datetime('2025-01-03', '+' || i || ' seconds') FROM n");
  auto items = pending();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items[0].action, "early");
  EXPECT_EQ(items[1].action, "late");
  EXPECT_EQ(items[99].payload, "98");
}

TEST_F(SyncQueueTest, ThreeFailedAttemptsRetireAnEventButNotALaterOne) {
  ASSERT_TRUE(addToSyncQueue(store(), "create_user", "first"));
  ASSERT_TRUE(addToSyncQueue(store(), "delete_user", "second"));
  // The event is still offered with 0, 1 and 2 failures behind it and disappears after the third.
  // The second event is returned throughout, so a failing one does not hold up those behind it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(pending().size(), 2u) << "before failure " << attempt;
    ASSERT_TRUE(incrementSyncAttempts(store(), 1));
  }
  EXPECT_THAT(pending(), ElementsAre(SyncItem{2, "delete_user", "second"}));
  // It is left pending, not marked otherwise.
  EXPECT_THAT(rows("SELECT status || ',' || attempts FROM sync_queue WHERE id = 1"),
              ElementsAre("pending,3"));
}

TEST_F(SyncQueueTest, ProcessedEventIsNoLongerPending) {
  ASSERT_TRUE(addToSyncQueue(store(), "create_user", "a"));
  ASSERT_TRUE(addToSyncQueue(store(), "create_user", "b"));
  ASSERT_TRUE(markSyncItemProcessed(store(), 1));
  EXPECT_THAT(pending(), ElementsAre(SyncItem{2, "create_user", "b"}));
  // The processing time is checked against a one-minute window, as the exact second is not known.
  EXPECT_THAT(rows("SELECT status || ',' || (processed_at BETWEEN datetime('now', '-1 minute') "
                   "AND datetime('now')) FROM sync_queue WHERE id = 1"),
              ElementsAre("processed,1"));
}

TEST_F(SyncQueueTest, UnknownIdsChangeNothing) {
  ASSERT_TRUE(addToSyncQueue(store(), "create_user", "a"));
  // An update that matches no row is still a success, so callers cannot tell from the result
  // whether the id existed.
  EXPECT_TRUE(markSyncItemProcessed(store(), 42));
  EXPECT_TRUE(incrementSyncAttempts(store(), 42));
  EXPECT_THAT(rows("SELECT status || ',' || attempts FROM sync_queue"), ElementsAre("pending,0"));
}

TEST_F(SyncQueueTest, EventsWithoutActionOrPayloadAreSkipped) {
  exec(
      "INSERT INTO sync_queue (action, payload) VALUES "
      "(NULL, 'p'), ('create_user', NULL), ('create_user', '')");
  // Rows 1 and 2 have a NULL action or payload and are passed over. Row 3 has an empty payload,
  // which is not NULL, so it is returned.
  EXPECT_THAT(pending(), ElementsAre(SyncItem{3, "create_user", ""}));
}

TEST_F(SyncQueueTest, DatabaseErrorsComeBackUnchanged) {
  exec("DROP TABLE sync_queue");
  // The braced list makes all three calls before the loop body first runs.
  for (auto result : {addToSyncQueue(store(), "a", "p"), markSyncItemProcessed(store(), 1),
                      incrementSyncAttempts(store(), 1)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no such table: sync_queue");
  }
  auto items = getPendingSyncItems(store());
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "no such table: sync_queue");
}

TEST_F(SyncQueueTest, OnlyEventsDeliveredBeforeTheCutoffAreDeletedInBatches) {
  exec(
      "INSERT INTO sync_queue (action, status, attempts, processed_at) VALUES "
      "('a1', 'processed', 0, '2026-11-01 00:00:00'), "
      "('kept-edge', 'processed', 0, '2026-11-14 12:00:00'), "
      "('a2', 'processed', 1, '2026-11-14 11:59:59'), "
      "('kept-pending', 'pending', 0, NULL), ('kept-parked', 'pending', 3, NULL), "
      "('kept-undated', 'processed', 0, NULL), ('a3', 'processed', 0, '2025-01-01 00:00:00')");
  std::vector<std::int64_t> batches;
  for (;;) {
    // Three rows were processed before the cutoff: a1, a2 (one second early) and a3. With a batch
    // size of 2 the calls delete 2, 1 and 0, and the zero ends the loop. The row processed exactly
    // at the cutoff stays, as does the one without a date, since comparing NULL is never true.
    auto deleted = deleteDeliveredEventsBatch(store(), "2026-11-14 12:00:00", 2);
    ASSERT_TRUE(deleted) << deleted.error().message;
    batches.push_back(*deleted);
    if (*deleted == 0) break;
  }
  EXPECT_THAT(batches, ElementsAre(2, 1, 0));
  EXPECT_THAT(rows("SELECT action FROM sync_queue ORDER BY id"),
              ElementsAre("kept-edge", "kept-pending", "kept-parked", "kept-undated"));
}

}  // namespace
}  // namespace tarvo
