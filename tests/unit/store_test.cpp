/*
 * Exercises the SQLite store against real database files: creation, reopening, conversion and
 * refusal of files, the connection pool, statements and transactions, time text, the version of
 * the users table, and the copying of the write-ahead log. Each test gets its own temporary
 * directory. It may first write a file there with plain SQLite, then opens the store through
 * initDatabase and checks what it answers, logs and leaves on disk. Leases matter throughout: a
 * helper or query called on the store borrows a connection of its own, so while a test holds one,
 * that query runs on another and sees only committed data. Checks of the file from outside the
 * store use a separate SQLite handle.
 */
#include "database/store.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Gives each test an empty directory and a database path in it. No file exists until the test
// calls seed() or opens the store, which lets a test choose between a first start and a start on
// an existing file.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs the mutable string, and dir_ can
    // be set only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "agent.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the store as the agent would. A failure is recorded without ending the test and comes
  // back as null, so callers must check the pointer before using it. The error text is evaluated
  // only when the expectation fails, so reading error() here is fine on success.
  std::unique_ptr<Store> open() {
    auto store = initDatabase(path_);
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Runs initDatabase and returns what it wrote to stderr.
  std::string openCapturingLog(std::unique_ptr<Store>& out) {
    testing::internal::CaptureStderr();
    auto store = initDatabase(path_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.has_value()) << store.error().message;
    if (store) out = std::move(*store);
    return log;
  }

  // Prepares a database file by hand, before the agent ever sees it.
  void seed(const char* script) {
    // Plain SQLite is used so that the file holds just what the script makes, with no schema,
    // migration or tuning added. sqlite3_exec runs all statements of the script in order and stops
    // at the first error.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, script, nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  fs::path dir_;
  std::string path_;
};

// The first column of every row of a query.
std::vector<std::string> rows(Store& store, std::string_view sql) {
  // Leases its own connection for the duration of the call. A failed step records a failure and
  // ends the loop, so the result then holds the rows read up to that point.
  std::vector<std::string> out;
  auto connection = store.acquire();
  EXPECT_TRUE(connection.has_value());
  if (!connection) return out;
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement) return out;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value()) << row.error().message;
    if (!row || !*row) break;
    out.push_back(statement->columnText(0));
  }
  return out;
}

// The value of a query, or its error text, in a form that prints well in a failure.
std::string valueOf(const Result<std::int64_t>& result) {
  return result ? std::to_string(*result) : "error: " + result.error().message;
}

// Orders by cid, the position in the table, so that a column added later by ALTER TABLE shows up
// last.
std::vector<std::string> userColumns(Store& store) {
  return rows(store, "SELECT name FROM pragma_table_info('users') ORDER BY cid");
}

// Renders the whole schema as one text so that two starts can be compared with a single equality.
// SQLite's automatic indexes have a NULL sql, and NULL would swallow the whole concatenated line;
// COALESCE keeps their type and name in it.
std::string schemaText(Store& store) {
  std::string text;
  for (const auto& line :
       rows(store,
            "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
            "ORDER BY type, name")) {
    text += line + "\n";
  }
  return text;
}

TEST_F(StoreTest, FirstStartCreatesWalFileWithFullSchema) {
  ASSERT_FALSE(fs::exists(path_));
  std::unique_ptr<Store> store;
  std::string log = openCapturingLog(store);
  ASSERT_TRUE(store);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(fs::exists(path_));

  EXPECT_THAT(rows(*store, "PRAGMA journal_mode"), testing::ElementsAre("wal"));
  // Ordering by rowid checks the order of creation as well as the names. A new table therefore has
  // to be added to this list at the place where the schema creates it.
  EXPECT_THAT(
      rows(*store,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
           "'sqlite_%' ORDER BY rowid"),
      testing::ElementsAre("users", "routers", "traffic", "traffic_monthly", "sync_queue",
                           "system_metrics", "system_metrics_5min", "system_metrics_hourly",
                           "poll_state", "poll_connections", "traffic_reset_progress",
                           "traffic_keys",
                           "traffic_key_domains", "traffic_domains", "traffic_key_hours",
                           "traffic_key_blocks", "traffic_summary_state"));
  // Indexes that SQLite makes by itself for primary keys and unique columns have no sql text; the
  // condition leaves them out and keeps the ones the schema declares.
  EXPECT_THAT(rows(*store,
                   "SELECT name || ' ON ' || tbl_name FROM sqlite_master "
                   "WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
              testing::ElementsAre("idx_traffic_timestamp ON traffic",
                                   "idx_traffic_monthly_month ON traffic_monthly",
                                   "idx_sync_status ON sync_queue",
                                   "idx_metrics_timestamp ON system_metrics",
                                   "idx_metrics_5min_timestamp ON system_metrics_5min",
                                   "idx_metrics_hourly_timestamp ON system_metrics_hourly"));
  // router_name comes last because the migration adds it after the table's first six columns
  // exist. The schema error test below sees those six alone.
  EXPECT_THAT(userColumns(*store),
              testing::ElementsAre("uuid", "created_at", "expires_at", "is_active", "router_id",
                                   "email", "router_name"));
}

TEST_F(StoreTest, DefaultsAndUnenforcedForeignKey) {
  auto store = open();
  ASSERT_TRUE(store);
  // Traffic of a key that is unknown, or empty, is still kept.
  ASSERT_TRUE(
      store->exec("INSERT INTO traffic (uuid, domain, bytes) VALUES ('ghost', 'a', 1);"
                  "INSERT INTO traffic (uuid, domain, bytes) VALUES ('', 'b', 2);"
                  "INSERT INTO sync_queue (action, payload) VALUES ('create_user', '{}');"
                  "INSERT INTO users (uuid) VALUES ('u1');"));
  // 1 + 2 = 3: both the row of the unknown key and the row of the empty key were stored.
  EXPECT_EQ(valueOf(store->queryInt("SELECT SUM(bytes) FROM traffic")), "3");
  EXPECT_THAT(rows(*store, "SELECT status || ',' || attempts FROM sync_queue"),
              testing::ElementsAre("pending,0"));
  EXPECT_EQ(valueOf(store->queryInt("SELECT is_active FROM users")), "1");
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  auto statement = connection->prepare("SELECT created_at FROM users");
  ASSERT_TRUE(statement);
  // Comparing the result with true rejects both an error and a missing row, so the column read
  // below has a row to read.
  ASSERT_EQ(statement->step(), true);
  // CURRENT_TIMESTAMP text reads back as a time.
  EXPECT_TRUE(statement->columnTime(0).has_value()) << statement->columnText(0);
}

// The first store goes out of scope before the second opens, so this is a real restart on the same
// file. Equal schema text means that no table, index, trigger or column was added again, and the
// empty log means the migration stayed quiet about a column that already exists.
TEST_F(StoreTest, SecondStartChangesAndLogsNothing) {
  std::string before;
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->exec("INSERT INTO users (uuid, router_name) VALUES ('u1', 'r1')"));
    before = schemaText(*store);
  }
  std::unique_ptr<Store> store;
  EXPECT_EQ(openCapturingLog(store), "");
  ASSERT_TRUE(store);
  EXPECT_EQ(schemaText(*store), before);
  EXPECT_THAT(rows(*store, "SELECT uuid || '/' || router_name FROM users"),
              testing::ElementsAre("u1/r1"));
}

TEST_F(StoreTest, ExistingRouterNameColumnIsQuiet) {
  // A store of this version (incremental auto-vacuum), so that no conversion speaks either.
  seed(
      "PRAGMA auto_vacuum=INCREMENTAL;"
      "CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "expires_at DATETIME, is_active BOOLEAN DEFAULT 1, router_id TEXT, email TEXT, "
      "router_name TEXT)");
  std::unique_ptr<Store> store;
  EXPECT_EQ(openCapturingLog(store), "");
  ASSERT_TRUE(store);
  EXPECT_EQ(userColumns(*store).size(), 7u);
}

TEST_F(StoreTest, OtherMigrationFailureIsLoggedAndStartGoesOn) {
  // IF NOT EXISTS skips the table because a view holds the name; the ALTER then fails.
  seed("PRAGMA auto_vacuum=INCREMENTAL; CREATE VIEW users AS SELECT 'x' AS uuid");
  std::unique_ptr<Store> store;
  std::string log = openCapturingLog(store);
  ASSERT_TRUE(store);
  // The expression must match the entire log, so a second warning or an extra line would fail the
  // test too.
  EXPECT_THAT(log, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                         "Migration warning: Cannot add a column to a view\n"));
  // The traffic table exists although the migration failed, so the rest of the schema was still
  // created.
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'traffic'")),
            "1");
}

// PRAGMA auto_vacuum of the file as another process sees it: 0 none, 1 full, 2 incremental.
int autoVacuumOf(const std::string& path) {
  // Auto-vacuum mode is kept in the database file, so a fresh handle reads what the store left
  // there and not a setting of one of its connections. The value must be read before the statement
  // is finalized.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA auto_vacuum", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const int mode = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return mode;
}

TEST_F(StoreTest, NewStoreHandsFreePagesBackInSteps) {
  // The store is a temporary that is destroyed at the end of this line, so the file is read below
  // after its owner has gone.
  ASSERT_TRUE(open());
  EXPECT_EQ(autoVacuumOf(path_), 2);
}

TEST_F(StoreTest, OlderStoreIsConvertedToIncrementalVacuumOnceAtStart) {
  // A store of an earlier version: no auto-vacuum, rows in it, free pages from a delete.
  seed(
      "CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "expires_at DATETIME, is_active BOOLEAN DEFAULT 1, router_id TEXT, email TEXT, "
      "router_name TEXT);"
      "INSERT INTO users (uuid, router_name) VALUES ('u1', 'r1');"
      "CREATE TABLE filler (x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO filler SELECT randomblob(500) FROM n;"
      "DELETE FROM filler;");
  ASSERT_EQ(autoVacuumOf(path_), 0);
  // About 1 MB: 2,000 blobs of 500 bytes were written and deleted, and without auto-vacuum the
  // emptied pages stay in the file. This is the size the conversion has to cut.
  const auto sizeBefore = fs::file_size(path_);
  {
    std::unique_ptr<Store> store;
    EXPECT_THAT(testing_support::logLines(openCapturingLog(store)),
                testing::ElementsAre("Converting the database to incremental auto-vacuum (a "
                                     "one-time full compaction, this may take a few minutes)..."));
    ASSERT_TRUE(store);
    EXPECT_THAT(rows(*store, "SELECT uuid || '/' || router_name FROM users"),
                testing::ElementsAre("u1/r1"));
    // No free page is left: the full rewrite dropped them all, which merely switching the mode
    // would not do.
    EXPECT_THAT(rows(*store, "PRAGMA freelist_count"), testing::ElementsAre("0"));
    EXPECT_THAT(rows(*store, "PRAGMA journal_mode"), testing::ElementsAre("wal"));
    // The write-ahead log that carried the rewrite is emptied, not left at the file's size.
    EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
  }
  EXPECT_EQ(autoVacuumOf(path_), 2);
  EXPECT_LT(fs::file_size(path_), sizeBefore / 2);  // the rewrite dropped the free pages

  std::unique_ptr<Store> again;
  // The silent second start shows that the conversion looks at the mode of the file and does not
  // run again once it is incremental.
  EXPECT_EQ(openCapturingLog(again), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(autoVacuumOf(path_), 2);
}

TEST_F(StoreTest, OpenFailuresCarryTheDatabaseText) {
  // SQLite creates a missing file but not a missing directory, so the open itself fails here.
  auto missing = initDatabase((dir_ / "missing" / "agent.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unable to open database file");

  // The stream is a temporary, so the text is flushed and closed at the end of this line, before
  // the store opens the file.
  std::ofstream(path_) << "this is not a database, just some text long enough to have a header";
  auto junk = initDatabase(path_);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message, "file is not a database");
}

TEST_F(StoreTest, SchemaErrorIsReturnedAndMigrationSkipped) {
  // The existing traffic table lacks the timestamp column. CREATE TABLE IF NOT EXISTS leaves it as
  // it is, and a later schema statement that needs the column then fails.
  seed("CREATE TABLE traffic (id INTEGER PRIMARY KEY, uuid TEXT)");
  auto store = initDatabase(path_);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message, "no such column: timestamp");

  // Called on the spot to give a number. It goes through plain SQLite because the failed start
  // returned no store to ask.
  auto userColumnCount = [&] {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_table_info('users')", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    int count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  }();
  // Six and not seven: users was created before the failing statement, and the migration that adds
  // router_name never ran.
  EXPECT_EQ(userColumnCount, 6);
}

TEST_F(StoreTest, FreshConnectionsAreTunedToo) {
  auto store = open();
  ASSERT_TRUE(store);
  // Takes the connection left idle by initDatabase and keeps it, so the second lease has to be a
  // newly opened one. That matters because busy_timeout and synchronous belong to a connection and
  // must be set on each.
  auto first = store->acquire();
  ASSERT_TRUE(first);
  auto second = store->acquire();
  ASSERT_TRUE(second);
  EXPECT_EQ(store->openCount(), 2);
  auto read = [&](const char* sql) -> std::string {
    auto statement = second->prepare(sql);
    if (!statement) return statement.error().message;
    auto row = statement->step();
    if (!row || !*row) return "no row";
    return statement->columnText(0);
  };
  EXPECT_EQ(read("PRAGMA busy_timeout"), "5000");
  // 1 is SQLite's NORMAL.
  EXPECT_EQ(read("PRAGMA synchronous"), "1");
  EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, ALongerWaitForWritersLastsOneLease) {
  // A wait of 250 ms differs from the default of 5,000 ms checked above, so the readings below can
  // come only from this option.
  auto opened = initDatabase(path_, StoreOptions{std::chrono::milliseconds(250)});
  ASSERT_TRUE(opened) << opened.error().message;
  Store& store = **opened;
  auto timeout = [](Connection& connection) {
    auto statement = connection.prepare("PRAGMA busy_timeout");
    if (!statement) return statement.error().message;
    auto row = statement->step();
    if (!row || !*row) return std::string("no row");
    return statement->columnText(0);
  };
  {
    auto lease = store.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(timeout(*lease), "250");
    lease->waitForWriters(std::chrono::minutes(1));
    EXPECT_EQ(timeout(*lease), "60000");
  }
  // The same connection, back from the pool, waits as every other one does.
  EXPECT_EQ(store.idleCount(), 1);
  // The pool held one idle connection, so this lease gets the one whose wait was raised to 60,000
  // ms. Reading 250 again shows that the longer wait ended with its lease.
  auto next = store.acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(timeout(*next), "250");
}

TEST_F(StoreTest, ConcurrentWritersWaitInsteadOfFailing) {
  auto store = open();
  ASSERT_TRUE(store);
  // Park the connection that initDatabase tuned by hand, so both writers run on connections
  // the pool opens afterwards.
  auto parked = store->acquire();
  ASSERT_TRUE(parked);
  constexpr int kRows = 400;
  // Both writers finish preparing before either inserts, so their loops overlap and compete for
  // the write lock. Each insert commits on its own, which makes 800 separate requests for that
  // lock.
  std::latch start(2);
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMutex;
  auto writer = [&](int id) {
    auto connection = store->acquire();
    if (!connection) {
      ++failures;
      return;
    }
    auto statement =
        connection->prepare("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)");
    if (!statement) {
      ++failures;
      return;
    }
    start.arrive_and_wait();
    for (int i = 0; i < kRows; ++i) {
      auto done = statement->bind(1, std::to_string(id))
                      .bind(2, "example.com")
                      .bind(3, std::int64_t{i})
                      .run();
      if (!done) {
        ++failures;
        // Every failure is counted, but only the first text is kept, which is enough to explain
        // the failed expectation. The mutex guards the string because both threads may get here.
        std::lock_guard lock(failureMutex);
        if (firstFailure.empty()) firstFailure = done.error().message;
      }
    }
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(*) FROM traffic")), std::to_string(2 * kRows));
  // Two distinct keys show that both writers' rows are in the total of 800.
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(DISTINCT uuid) FROM traffic")), "2");
}

TEST_F(StoreTest, PoolCapsOpenAndIdleConnections) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Connection> leases;
  for (int i = 0; i < Store::kMaxOpen; ++i) {
    auto connection = store->acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    leases.push_back(std::move(*connection));
  }
  EXPECT_EQ(store->openCount(), 20);
  EXPECT_EQ(store->idleCount(), 0);

  std::atomic<bool> got{false};
  // Filled by the waiting thread and read by the test only after join(), so it needs no lock. The
  // atomic flag is the one thing looked at while the thread runs.
  std::optional<Result<Connection>> extra;
  std::thread waiter([&] {
    extra.emplace(store->acquire());
    got = true;
  });
  // The pause gives a wrongly granted lease time to show. A slow machine cannot make the test fail
  // here, since the pool is full until a lease is returned below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "a 21st lease must wait";
  EXPECT_EQ(store->openCount(), 20);

  // Gives back one of the 20 leases, which must wake the waiter. The count of open connections
  // stays at 20 afterwards, so the waiter did not push the pool over its cap.
  leases.pop_back();
  waiter.join();
  ASSERT_TRUE(extra.has_value());
  ASSERT_TRUE(extra->has_value()) << extra->error().message;
  EXPECT_EQ(store->openCount(), 20);

  // The waiter's lease and the other 19 all come back. The pool keeps 5 idle and closes the
  // remaining 15, so open and idle counts end up equal.
  extra.reset();
  leases.clear();
  EXPECT_EQ(store->idleCount(), 5);
  EXPECT_EQ(store->openCount(), 5);
}

TEST_F(StoreTest, CloseEndsLeasingAndWakesWaiters) {
  auto store = open();
  ASSERT_TRUE(store);
  // The connection that initDatabase worked on went back to the pool.
  EXPECT_EQ(store->idleCount(), 1);
  std::vector<Connection> leases;
  for (int i = 0; i < Store::kMaxOpen; ++i) leases.push_back(std::move(*store->acquire()));

  std::optional<Result<Connection>> waited;
  std::thread waiter([&] { waited.emplace(store->acquire()); });
  // Gives the waiter time to block, so that close() has someone to wake. If the thread starts
  // late, its acquire() meets a closed store and gives the same error, so the result does not
  // depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  store->close();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().message, "sql: database is closed");

  // Leased connections stay usable until they come back, then they are closed.
  EXPECT_TRUE(leases.front().exec("SELECT 1"));
  // Closing the store took no connection away from its holder: all 20 still count as open until
  // they are returned.
  EXPECT_EQ(store->openCount(), 20);
  leases.clear();
  EXPECT_EQ(store->openCount(), 0);
  EXPECT_EQ(store->idleCount(), 0);

  auto late = store->acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "sql: database is closed");
  EXPECT_EQ(store->exec("SELECT 1").error().message, "sql: database is closed");
  // Closing a closed store has to be harmless.
  store->close();
}

TEST_F(StoreTest, CloseShutsIdleConnectionsAtOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  {
    auto a = store->acquire();
    auto b = store->acquire();
  }
  // Both connections are idle and under the idle limit of 5, so nothing but close() brings the
  // count to 0 below.
  EXPECT_EQ(store->openCount(), 2);
  store->close();
  EXPECT_EQ(store->openCount(), 0);
}

TEST_F(StoreTest, StatementErrorsCarryTheDatabaseText) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->acquire();
  ASSERT_TRUE(connection);

  auto missing = connection->prepare("SELECT * FROM nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nope");

  auto insert = connection->prepare("INSERT INTO routers (id, name) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  // A bad bind is reported by the run that follows it, not lost.
  auto badBind = insert->bind(1, "r1").bind(3, "x").bind(2, "name").run();
  // The statement has two parameters, so index 3 is refused. The valid bind of index 2 that
  // follows it must not overwrite that first error.
  ASSERT_FALSE(badBind);
  EXPECT_EQ(badBind.error().message, "column index out of range");
  // The run reported the bad bind without inserting a row.
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(*) FROM routers")), "0");

  ASSERT_TRUE(insert->reset());
  ASSERT_TRUE(insert->bind(1, "r1").bind(2, "name").run());
  // Binds only the id again; the name keeps its earlier value. The same id then breaks the primary
  // key.
  auto duplicate = insert->bind(1, "r1").run();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: routers.id");

  auto empty = connection->prepare("SELECT ? IS NULL, length(?)");
  ASSERT_TRUE(empty);
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
  // The bind must therefore pass empty text in another way, or IS NULL would give 1 here.
  ASSERT_EQ(empty->bind(1, std::string_view{}).bind(2, std::string_view{}).step(), true);
  EXPECT_EQ(empty->columnInt(0), 0) << "an empty text is not NULL";
  EXPECT_EQ(empty->columnInt(1), 0);

  // The valid first statement does not hide the error of the second.
  EXPECT_EQ(connection->exec("SELECT 1; BOGUS").error().message, "near \"BOGUS\": syntax error");
}

TEST_F(StoreTest, QueryIntReadsNullAsZero) {
  auto store = open();
  ASSERT_TRUE(store);
  // An aggregate over an empty table still gives one row, holding NULL, which reads as 0. The last
  // query of this test gives no row at all, and that is an error instead.
  EXPECT_EQ(valueOf(store->queryInt("SELECT MAX(bytes) FROM traffic")), "0");
  // 2 to the power of 40 does not fit in 32 bits, so this catches a narrowing read.
  EXPECT_EQ(valueOf(store->queryInt("SELECT 1 << 40")), "1099511627776");
  EXPECT_EQ(store->queryInt("SELECT 1 FROM traffic").error().message, "sql: no rows in result set");
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommitted) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  {
    // The scope ends without commit(), so the destructor must roll back. SQLite does not nest
    // BEGIN, so the second transaction on this same connection could not start if the first were
    // still open.
    auto tx = Transaction::begin(*connection);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(connection->exec("INSERT INTO routers (id) VALUES ('dropped')"));
  }
  {
    auto tx = Transaction::begin(*connection);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(connection->exec("INSERT INTO routers (id) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_THAT(rows(*store, "SELECT id FROM routers"), testing::ElementsAre("kept"));
}

TEST_F(StoreTest, AbandonedTransactionDoesNotLeakToTheNextLease) {
  auto store = open();
  ASSERT_TRUE(store);
  {
    auto connection = store->acquire();
    // BEGIN is sent as plain SQL, so no Transaction object exists to roll it back. The pool has to
    // end the open transaction when the lease returns, or the next user of the connection would
    // see the half-done row and write inside it.
    ASSERT_TRUE(connection->exec("BEGIN; INSERT INTO routers (id) VALUES ('half')"));
  }
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(*) FROM routers")), "0");
  EXPECT_TRUE(store->exec("INSERT INTO routers (id) VALUES ('whole')"));
  EXPECT_EQ(valueOf(store->queryInt("SELECT COUNT(*) FROM routers")), "1");
}

TEST_F(StoreTest, TimesAreStoredAsUtcText) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  // 02:59:59 at +03:00 is 23:59:59 UTC on the day before, so the expected text changes the date
  // and the year as well as the hour.
  TimePoint expiry = *parseRfc3339("2026-01-01T02:59:59+03:00");
  auto insert = connection->prepare("INSERT INTO users (uuid, expires_at) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, "u1").bind(2, expiry).run());
  ASSERT_TRUE(insert->bind(1, "zero").bind(2, zeroTime()).run());
  ASSERT_TRUE(insert->bind(1, "null").bindNull(2).run());
  ASSERT_TRUE(insert->bind(1, "junk").bind(2, "soon").run());

  auto read = connection->prepare("SELECT expires_at FROM users WHERE uuid = ?");
  ASSERT_TRUE(read);
  auto readBack = [&](const char* uuid) {
    // The previous read stopped on its row without reaching the end, and SQLite refuses new
    // bindings on a statement in that state.
    EXPECT_TRUE(read->reset());
    EXPECT_EQ(read->bind(1, uuid).step(), true);
    return std::pair(read->columnText(0), read->columnTime(0));
  };
  EXPECT_EQ(readBack("u1"),
            std::pair(std::string("2025-12-31 23:59:59"), std::optional<TimePoint>(expiry)));
  EXPECT_EQ(readBack("zero"),
            std::pair(std::string("0001-01-01 00:00:00"), std::optional<TimePoint>(zeroTime())));
  EXPECT_EQ(readBack("null").second, std::nullopt);
  // Text that is not a time reads as no value, just as NULL does, so a caller cannot tell the two
  // apart through columnTime.
  EXPECT_EQ(readBack("junk").second, std::nullopt);

  // The stored text compares directly with SQLite's own time text.
  auto compare = connection->prepare(
      "SELECT expires_at > datetime(?), expires_at < datetime('now') FROM users WHERE uuid = ?");
  ASSERT_TRUE(compare);
  auto laterThan = [&](TimePoint now, const char* uuid) {
    EXPECT_TRUE(compare->reset());
    EXPECT_EQ(compare->bind(1, toStoreText(now)).bind(2, uuid).step(), true);
    return compare->columnInt(0);
  };
  // The comparison is strict: one second before the expiry gives 1, the very second of the expiry
  // gives 0.
  EXPECT_EQ(laterThan(expiry - std::chrono::seconds(1), "u1"), 1);
  EXPECT_EQ(laterThan(expiry, "u1"), 0);
  EXPECT_EQ(laterThan(expiry + std::chrono::seconds(1), "u1"), 0);
  EXPECT_EQ(laterThan(*parseStoreTime("1970-01-01"), "zero"), 0);
  // Reads the row that the call above left the statement on, that of the key "zero", so no other
  // call to laterThan may come between them.
  EXPECT_EQ(compare->columnInt(1), 1) << "the zero time lies before every real time";
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// The key table's version moves after every committed write to `users`, whichever statement
// wrote it, and for nothing else. Each case runs on a store holding one active key 'a'.
TEST_F(StoreTest, UsersVersionMovesOnEveryCommittedWriteToUsersOnly) {
  struct Case {
    const char* name;
    const char* script;  // run on one leased connection
    bool moves;
  };
  const Case cases[] = {
      {"insert", "INSERT INTO users (uuid) VALUES ('b')", true},
      {"update", "UPDATE users SET is_active = 0 WHERE uuid = 'a'", true},
      {"update matching nothing", "UPDATE users SET is_active = 0 WHERE uuid = 'none'", false},
      {"delete one", "DELETE FROM users WHERE uuid = 'a'", true},
      // Without WHERE SQLite would empty the table without reporting its rows.
      {"delete all", "DELETE FROM users", true},
      {"drop", "DROP TABLE users", true},
      {"replace", "INSERT OR REPLACE INTO users (uuid, email) VALUES ('a', 'x')", true},
      {"committed transaction",
       "BEGIN; INSERT INTO routers (id) VALUES ('r'); UPDATE users SET email = 'y'; COMMIT", true},
      {"rolled back", "BEGIN; UPDATE users SET email = 'y'; ROLLBACK", false},
      {"another table", "INSERT INTO routers (id) VALUES ('r')", false},
      {"a read", "SELECT COUNT(*) FROM users", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new file, because some of them drop the table or empty it. The
    // previous case's store was destroyed at the end of its turn, so nothing holds the old file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->usersTracked());
    ASSERT_TRUE(store->exec("INSERT INTO users (uuid) VALUES ('a')"));
    // Taken after the key 'a' is inserted, since that write moves the version as well.
    const std::uint64_t before = store->usersVersion();
    {
      auto connection = store->acquire();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->exec(c.script));
    }
    // Only whether the version changed is checked, not by how much, so a script may move it more
    // than once.
    EXPECT_EQ(store->usersVersion() != before, c.moves);
  }
}

// A rolled-back write leaves no mark behind for the connection's next, unrelated commit; a write
// through a second pooled connection moves the same version.
TEST_F(StoreTest, UsersVersionIsSharedByThePoolAndForgetsRolledBackWrites) {
  auto store = open();
  ASSERT_TRUE(store);
  auto first = store->acquire();
  auto second = store->acquire();
  ASSERT_TRUE(first && second);
  const std::uint64_t start = store->usersVersion();
  {
    auto tx = Transaction::begin(*first);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(first->exec("INSERT INTO users (uuid) VALUES ('dropped')"));
  }
  // This commit touches only routers. It would move the version if the connection still remembered
  // the write to users that was rolled back just before.
  ASSERT_TRUE(first->exec("INSERT INTO routers (id) VALUES ('r')"));
  EXPECT_EQ(store->usersVersion(), start);
  ASSERT_TRUE(second->exec("INSERT INTO users (uuid) VALUES ('kept')"));
  EXPECT_GT(store->usersVersion(), start);
}


// Frames in the write-ahead log now; asking copies them too.
std::int64_t logFrames(Connection& connection) {
  auto checkpoint = connection.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_TRUE(checkpoint);
  auto row = checkpoint->step();
  EXPECT_TRUE(row && *row);
  return checkpoint->columnInt(1);
}

// The commit hook that moves the version takes the place of SQLite's automatic checkpoint and
// hands the copy to a thread of its own: the log must still be copied, and the next commit after
// the copy writes it from its start again instead of growing it.
TEST_F(StoreTest, TheWriteAheadLogIsStillCheckpointed) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  auto insert = connection->prepare("INSERT INTO routers (id, name) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  const std::string filler(4000, 'x');
  // Several pages a commit: more than the 1,000 that ask for a copy.
  for (int i = 0; i < 1200; ++i) {
    // The result of the binds can be ignored here, because run() reports a failed bind.
    insert->bind(1, std::to_string(i)).bind(2, std::string_view(filler));
    ASSERT_TRUE(insert->run());
  }
  while (!store->checkpointCaughtUp()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // SQLite starts the log over only when a writer comes after everything has been copied, so one
  // more small commit is needed to see it. Without the copy the log would hold at least the 1,200
  // frames of the commits above; with it, just the few of this one.
  ASSERT_TRUE(connection->exec("INSERT INTO routers (id, name) VALUES ('next', 'x')"));
  EXPECT_LT(logFrames(*connection), 10);
}

// A log that grows past what the checkpointer copies in time (here one commit of 12,000 pages)
// is copied by the committing connection itself, so it stays bounded even when commits come
// faster than the copies.
TEST_F(StoreTest, ALogTooLongForTheCheckpointerIsCopiedAtCommit) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  // A single statement is a single commit: 12,000 rows padded to 4,000 characters come to some 48
  // MB, and the log receives them all at once.
  ASSERT_TRUE(connection->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO routers (id, name) SELECT i, printf('%4000d', i) FROM n"));
  // Unlike the test above, nothing waits for the checkpointer first. The log can start over here
  // only if the big commit had copied it by the time it returned.
  ASSERT_TRUE(connection->exec("INSERT INTO routers (id, name) VALUES ('next', 'x')"));
  EXPECT_LT(logFrames(*connection), 10);
}

}  // namespace
}  // namespace tarvo
