/*
 * Checks how a store in the older layout is converted when it is opened, and what loadPollState
 * then gives back. The tests that need old data write it with plain SQLite through seedRecord,
 * then open the same file with initDatabase, which turns the single cache record into rows of
 * poll_connections. The store is closed and opened again to show that the conversion, or the
 * dropping of a malformed record, happens once. Captured stderr shows whether the opening gave a
 * warning.
 */
#include "database/poll_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/connection_cache_record.h"
#include "fake_clock.h"
#include "test_support.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::utcTime;

// The seven microseconds make a time that was rounded to whole seconds on its way through the
// store visible.
const TimePoint kAt = utcTime(2026, 12, 14, 9, 30, 15) + std::chrono::microseconds(7);

// A store as an earlier version left it: poll_state without poll_time, the cache as one record.
class LegacyPollStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "poll_state_test.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable and dir_ is
    // taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "agent.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Must run before open(), because it creates the table itself and would fail on one that exists.
  // It closes its connection before the store opens the file.
  void seedRecord(const std::string& record) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Incremental auto-vacuum from the start, so the store's one-time conversion stays out of it.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA auto_vacuum=INCREMENTAL; "
                           "CREATE TABLE poll_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                           "connections BLOB NOT NULL, updated_at DATETIME DEFAULT "
                           "CURRENT_TIMESTAMP)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO poll_state (id, connections) VALUES (1, ?)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    // The size is passed explicitly because the record is a blob and may hold zero bytes.
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_blob(insert, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  // Opens the store as the agent does; what it logged goes to `log`.
  std::unique_ptr<Store> open(std::string* log) {
    ::testing::internal::CaptureStderr();
    auto store = initDatabase(path_);
    *log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Turns each entry into "id uuid bytes ticks" in the order loadPollState visits them. On a
  // failed load pollTime keeps the caller's value.
  static std::vector<std::string> restored(Store& store, std::optional<TimePoint>* pollTime) {
    std::vector<std::string> entries;
    auto loaded = loadPollState(store, [&](std::string_view id, std::string_view uuid,
                                           std::int64_t bytes, TimePoint at) {
      entries.push_back(std::string(id) + " " + std::string(uuid) + " " + std::to_string(bytes) +
                        " " + std::to_string(at.time_since_epoch().count()));
    });
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    if (loaded) *pollTime = *loaded;
    return entries;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LegacyPollStateTest, TheOldRecordBecomesRowsOnceAndEveryEntryComesBack) {
  const std::string earlier = std::to_string((kAt - std::chrono::minutes(2)).time_since_epoch().count());
  const std::string at = std::to_string(kAt.time_since_epoch().count());
  // The entries go in as c2, c1, c3 and must come back in id order. INT64_MAX checks that the
  // largest counter survives the conversion.
  seedRecord(connectionCacheRecordText([&](const CachedConnectionVisitor& visit) {
    visit("c2", "k2", 7, kAt - std::chrono::minutes(2));
    visit("c1", "k1", 100, kAt);
    visit("c3", "k1", INT64_MAX, kAt);
  }));
  std::string log;
  auto store = open(&log);
  ASSERT_TRUE(store);
  EXPECT_EQ(log, "");
  // Starts with a value, so the nullopt below proves that the load set it.
  std::optional<TimePoint> pollTime = kAt;
  EXPECT_THAT(restored(*store, &pollTime),
              ElementsAre("c1 k1 100 " + at, "c2 k2 7 " + earlier,
                          "c3 k1 9223372036854775807 " + at));
  EXPECT_EQ(pollTime, std::nullopt);  // the record knew no poll time: each entry keeps its own
  // The old record is emptied after the conversion, which leaves nothing to convert at the next
  // opening.
  EXPECT_THAT(testing_support::firstColumn(*store, "SELECT length(connections) FROM poll_state"),
              ElementsAre("0"));

  // Opened again: nothing left to convert, the rows stay as they are.
  ASSERT_TRUE(store->exec("UPDATE poll_connections SET last_bytes = 101 WHERE id = 'c1'"));
  // The row now says 101 while the old record said 100, so a second conversion would bring back
  // the old number.
  store.reset();
  store = open(&log);
  ASSERT_TRUE(store);
  EXPECT_EQ(log, "");
  EXPECT_THAT(restored(*store, &pollTime),
              ElementsAre("c1 k1 101 " + at, "c2 k2 7 " + earlier,
                          "c3 k1 9223372036854775807 " + at));
}

TEST_F(LegacyPollStateTest, AMalformedRecordIsDroppedWithAWarning) {
  std::string good = connectionCacheRecordText(
      [](const CachedConnectionVisitor& visit) { visit("c1", "k1", 100, kAt); });
  // Dropping the last byte is enough to make the record malformed. The store must still open, with
  // an empty cache.
  seedRecord(good.substr(0, good.size() - 1));
  std::string log;
  auto store = open(&log);
  ASSERT_TRUE(store);
  EXPECT_THAT(testing_support::logLines(log),
              ElementsAre("Migration warning: connection cache record not converted: malformed "
                          "connection cache record"));
  std::optional<TimePoint> pollTime;
  EXPECT_THAT(restored(*store, &pollTime), IsEmpty());
  store.reset();
  store = open(&log);
  EXPECT_EQ(log, "");  // dropped, not met again
}

TEST_F(LegacyPollStateTest, ANewStoreHasNothingToRestore) {
  std::string log;
  auto store = open(&log);
  ASSERT_TRUE(store);
  EXPECT_EQ(log, "");
  std::optional<TimePoint> pollTime;
  EXPECT_THAT(restored(*store, &pollTime), IsEmpty());
  // Without a stored poll there is no poll time, and this is not an error.
  EXPECT_EQ(pollTime, std::nullopt);
}

}  // namespace
}  // namespace tarvo
