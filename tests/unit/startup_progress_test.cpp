#include "database/startup_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "database/store.h"
#include "fake_clock.h"
#include "test_support.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::utcTime;

// Moves on by `step` at every reading, so a statement's handler calls pass time by themselves.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(std::chrono::microseconds step) : step_(step) {}
  TimePoint now() const override { return utcTime(2026, 1, 1) + step_ * reads_.fetch_add(1); }
  bool sleepUntil(TimePoint, std::stop_token) const override { return true; }
  long reads() const { return reads_.load(); }

 private:
  std::chrono::microseconds step_;
  mutable std::atomic<long> reads_{0};
};

struct Signs {
  std::vector<std::chrono::microseconds> within;
  ProgressNotifier notifier() {
    return [this](std::chrono::microseconds allowed) { within.push_back(allowed); };
  }
};

// ---- the pace, on a connection that runs nothing ----

class PaceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }
  sqlite3* db_ = nullptr;
  const TimePoint start_ = utcTime(2026, 1, 1);
};

TEST_F(PaceTest, SignsAtMostOncePerIntervalEachAllowingThreeIntervals) {
  FakeClock clock(start_);
  Signs signs;
  StartupProgress progress(db_, {signs.notifier(), &clock, 5s});
  // Offsets from the start at which SQLite calls the handler, and whether each one signs.
  const std::vector<std::pair<std::chrono::milliseconds, bool>> calls = {
      {1s, false}, {4900ms, false}, {5s, true},  {9900ms, false},
      {10s, true}, {30s, true},     {31s, false}};
  for (const auto& [at, expected] : calls) {
    clock.set(start_ + at);
    const auto before = signs.within.size();
    progress.tick();
    EXPECT_EQ(signs.within.size() - before, expected ? 1u : 0u) << at.count() << " ms";
  }
  EXPECT_THAT(signs.within, testing::Each(15s));
}

TEST_F(PaceTest, AClockSetBackDoesNotHoldTheSignsBack) {
  FakeClock clock(start_);
  Signs signs;
  StartupProgress progress(db_, {signs.notifier(), &clock, 5s});
  clock.set(start_ + 5s);
  progress.tick();
  clock.set(start_ - 1h);  // the first time sync after boot
  progress.tick();
  ASSERT_EQ(signs.within.size(), 2u);
  // The pace goes on from the new time.
  clock.set(start_ - 1h + 4s);
  progress.tick();
  clock.set(start_ - 1h + 5s);
  progress.tick();
  EXPECT_EQ(signs.within.size(), 3u);
}

TEST_F(PaceTest, ASilentStepIsAnnouncedAtTheNextCallWithItsAllowance) {
  FakeClock clock(start_);
  Signs signs;
  StartupProgress progress(db_, {signs.notifier(), &clock, 5s});
  progress.silenceAhead(100'000'000);  // 5 s of a slow disk's writes
  EXPECT_TRUE(signs.within.empty());   // a step with nothing to do says nothing
  clock.set(start_ + 1s);
  progress.tick();  // well inside the interval, but the allowance grew
  clock.set(start_ + 2s);
  progress.tick();
  clock.set(start_ + 6s);
  progress.tick();
  progress.silenceAhead(0);
  clock.set(start_ + 7s);
  progress.tick();
  EXPECT_THAT(signs.within, testing::ElementsAre(20s, 20s, 15s));
}

TEST_F(PaceTest, TheHandlerSignsDuringAStatementAndNeverInterruptsIt) {
  SteppingClock clock(1s);
  Signs signs;
  StartupProgress progress(db_, {signs.notifier(), &clock, 5s});
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_,
                               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                               "WHERE i < 200000) SELECT count(*) FROM c",
                               -1, &statement, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), 200000);
  sqlite3_finalize(statement);
  // One sign per five handler calls (each moves the clock a second), give or take the first.
  ASSERT_GT(clock.reads(), 20);
  EXPECT_NEAR(static_cast<double>(signs.within.size()), clock.reads() / 5.0, 1.0);
}

TEST_F(PaceTest, WithoutANotifierNoHandlerRunsAndTheClockIsNeverRead) {
  SteppingClock clock(1s);
  StartupProgress progress(db_, {{}, &clock, 5s});
  progress.silenceAhead(100'000'000);
  ASSERT_EQ(sqlite3_exec(db_,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                         "WHERE i < 200000) SELECT count(*) FROM c",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  progress.tick();
  EXPECT_EQ(clock.reads(), 0);
}

// ---- the store's start-up steps ----

class StartupStepsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "startup_progress.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "agent.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void seed(const std::string& script) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Opens the store as the agent does, with the signs recorded; the clock moves a second per
  // handler call, so a store of a few thousand rows takes "minutes".
  std::unique_ptr<Store> open(Signs& signs, SteppingClock& clock, bool notified = true) {
    StoreOptions options;
    options.progress = {notified ? signs.notifier() : ProgressNotifier{}, &clock, 5s};
    testing::internal::CaptureStderr();
    auto store = initDatabase(path_, options);
    log_ = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  fs::path dir_;
  std::string path_;
  std::string log_;
};

// Raw rows as an agent before the running totals wrote them.
constexpr std::string_view kOlderTraffic =
    "CREATE TABLE traffic (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, domain TEXT, "
    "bytes INTEGER, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX idx_traffic_uuid ON traffic(uuid);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "INSERT INTO traffic (uuid, domain, bytes, timestamp) SELECT 'key-' || (i % 300), "
    "'d' || (i % 40) || '.example', i, datetime('2026-01-01', '+' || (i % 10000) || ' minutes') "
    "FROM n;";

// A store that needs no totals but has never been converted: free pages and rows elsewhere.
constexpr std::string_view kUnconverted =
    "CREATE TABLE filler (x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "INSERT INTO filler SELECT randomblob(300) FROM n;";

TEST_F(StartupStepsTest, EachLongStepSignsWhileItRunsAndAStoreWithNothingToDoSaysNothing) {
  struct Case {
    std::string name;
    std::string seed;
    std::string logged;  // the step's own log line
  };
  const std::vector<Case> cases = {
      {"the totals' first build", "PRAGMA auto_vacuum=INCREMENTAL;" + std::string(kOlderTraffic),
       "Traffic totals built from 20000 rows"},
      {"the conversion to incremental auto-vacuum", std::string(kUnconverted),
       "Converting the database to incremental auto-vacuum (a one-time full compaction, this "
       "may take a few minutes)..."},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    seed(step.seed);
    const auto fileBytes = static_cast<std::int64_t>(fs::file_size(path_));
    {
      Signs signs;
      SteppingClock clock(1s);
      ASSERT_TRUE(open(signs, clock));
      EXPECT_THAT(testing_support::logLines(log_), testing::Contains(step.logged));
      // Paced: far fewer signs than handler calls, but many over the step's "minutes".
      EXPECT_GE(signs.within.size(), 3u);
      EXPECT_LT(signs.within.size(), static_cast<std::size_t>(clock.reads()) / 2);
      // The step's sorts and copies run without handler calls: its signs allow for them, by the
      // file's size, on top of the regular three intervals.
      const auto silent = std::chrono::microseconds(fileBytes / 20);
      EXPECT_THAT(signs.within,
                  testing::Each(testing::AllOf(testing::Ge(15s), testing::Le(15s + 2 * silent))));
      EXPECT_THAT(signs.within, testing::Contains(testing::Gt(15s)));
    }
    // The next start has nothing to migrate: no sign at all.
    Signs again;
    SteppingClock clock(1s);
    ASSERT_TRUE(open(again, clock));
    EXPECT_EQ(log_, "");
    EXPECT_THAT(again.within, testing::IsEmpty());
  }
}

TEST_F(StartupStepsTest, WithoutANotifierTheStepsRunAsBeforeAndReadNoClock) {
  seed(std::string(kOlderTraffic));
  Signs signs;
  SteppingClock clock(1s);
  auto store = open(signs, clock, /*notified=*/false);
  ASSERT_TRUE(store);
  EXPECT_THAT(testing_support::logLines(log_),
              testing::IsSupersetOf({"Traffic totals built from 20000 rows",
                                     "Converting the database to incremental auto-vacuum (a "
                                     "one-time full compaction, this may take a few minutes)..."}));
  EXPECT_THAT(testing_support::firstColumn(*store, "PRAGMA auto_vacuum"),
              testing::ElementsAre("2"));
  EXPECT_THAT(testing_support::firstColumn(*store, "SELECT SUM(rows) FROM traffic_keys"),
              testing::ElementsAre("20000"));
  EXPECT_EQ(clock.reads(), 0);
  EXPECT_TRUE(signs.within.empty());
}

}  // namespace
}  // namespace tarvo
