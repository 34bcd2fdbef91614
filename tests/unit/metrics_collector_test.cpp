#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent_fixture.h"
#include "fake_clock.h"
#include "fault_vfs.h"
#include "living_processes.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::firstColumn;
using testing_support::utcTime;

class MetricsCollectorTest : public test_support::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    writeFile("root/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    writeFile("root/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    writeFile("root/sys/class/net/ens3/statistics/rx_bytes", "1000\n");
    writeFile("root/sys/class/net/ens3/statistics/tx_bytes", "2000\n");
    poller_ = std::make_unique<Poller>(agent(), stream_);
  }
  void TearDown() override {
    poller_.reset();
    AgentFixture::TearDown();
  }
  Poller& poller() { return *poller_; }
  std::vector<std::string> column(std::string_view sql) {
    return firstColumn(*agent().store, sql);
  }
  LogStreamReader stream_;
  std::unique_ptr<Poller> poller_;
  void cache(const std::string& id, const std::string& uuid, TimePoint updated) {
    ConnectionCache entry;
    entry.UUID = uuid;
    entry.LastUpdate = updated;
    poller().setCacheEntry(id, entry);
  }
};

TEST_F(MetricsCollectorTest, AnHourOfTimersInOneTask) {
  const TimePoint start = utcTime(2026, 12, 14, 0, 0, 3);
  FakeClock clock(start);
  clock.pauseAfter(360);  // every 10 s up to start + 1 h
  writeFile("root/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  {
    std::jthread task([&](std::stop_token stop) {
      runMetricsCollector(agent(), poller(), clock, path("root"), stop);
    });
    ASSERT_TRUE(clock.waitForSleeps(361));
  }
  // No sample at start; the first 10 s after it, then every 10 s.
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.front(), 10s);
  EXPECT_EQ(column("SELECT COUNT(*) FROM system_metrics"), std::vector<std::string>{"360"});
  EXPECT_EQ(column("SELECT MIN(timestamp) FROM system_metrics"),
            std::vector<std::string>{"2026-12-14 00:00:13"});
  EXPECT_EQ(column("SELECT memory_usage FROM system_metrics LIMIT 1"),
            std::vector<std::string>{"75.0"});
  // Twelve 5-minute runs; the one at 01:00:03 runs after that moment's sample.
  EXPECT_EQ(column("SELECT COUNT(*) || ' ' || MIN(timestamp) || ' ' || MAX(timestamp) FROM "
                   "system_metrics_5min"),
            std::vector<std::string>{"13 2026-12-14 00:00:00 2026-12-14 01:00:00"});
  EXPECT_EQ(column("SELECT timestamp FROM system_metrics_hourly ORDER BY timestamp"),
            (std::vector<std::string>{"2026-12-14 00:00:00", "2026-12-14 01:00:00"}));
}

// A clock whose first sleep ends 45 s past its deadline, as after a long job; the third sleep
// parks until the task is stopped.
class LateOnceClock : public Clock {
 public:
  explicit LateOnceClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    now_ = std::max(now_, deadline) + (sleeps_ == 0 ? 45s : 0s);
    if (++sleeps_ >= 3) {
      parked_.notify_all();
      std::condition_variable_any forever;
      forever.wait(lock, stop, [] { return false; });
    }
    return !stop.stop_requested();
  }
  bool waitUntilParked() const {
    std::unique_lock lock(mutex_);
    return parked_.wait_for(lock, 10s, [&] { return sleeps_ >= 3; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable parked_;
  mutable TimePoint now_;
  mutable int sleeps_ = 0;
};

TEST_F(MetricsCollectorTest, ALateTickIsTakenOnceWithoutAPileUp) {
  LateOnceClock clock(utcTime(2026, 12, 14));
  {
    std::jthread task([&](std::stop_token stop) {
      runMetricsCollector(agent(), poller(), clock, path("root"), stop);
    });
    ASSERT_TRUE(clock.waitUntilParked());
  }
  // Due at +10 s, taken at +55 s; then back on the grid at +60 s, not four samples at once.
  EXPECT_EQ(column("SELECT timestamp FROM system_metrics ORDER BY timestamp"),
            (std::vector<std::string>{"2026-12-14 00:00:55", "2026-12-14 00:01:00"}));
}

// The pool's busy timeout is 100 ms here, through a VFS that counts a waiting writer's tries.
class SampleBehindALongWriteTest : public MetricsCollectorTest {
 protected:
  SampleBehindALongWriteTest() {
    storeOptions_.busyTimeout = 100ms;
    storeOptions_.vfs = vfs_.name();
  }
  testing_support::FaultVfs vfs_;
};

TEST_F(SampleBehindALongWriteTest, TheSampleWaitsOutAWriteLongerThanTheBusyTimeout) {
  // Another connection holds the write lock, as a poll's rows or a full sync do.
  auto writer = agent().store->acquire();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer->exec("INSERT INTO traffic (uuid, domain, bytes) VALUES ('k', 'd', 1)"));

  FakeClock clock(utcTime(2026, 12, 14));
  clock.pauseAfter(1);  // one sample, then the task parks
  testing::internal::CaptureStderr();
  std::jthread task([&](std::stop_token stop) {
    runMetricsCollector(agent(), poller(), clock, path("root"), stop);
  });
  // SQLite's busy handler retries after 1, 2, 5, 10, 15, 20, 25 and 22 ms, then a 100 ms timeout
  // gives up: nine tries in all. The sample is still trying well past that, or it gave up and
  // went on to its next sleep.
  constexpr std::uint64_t kTriesPastTheBusyTimeout = 15;
  ASSERT_TRUE(test_support::eventually([&] {
    return vfs_.refusedWriteLocks() >= kTriesPastTheBusyTimeout || clock.sleeps().size() > 1;
  }));
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // An ordinary write gives up behind the held lock after the pool's timeout...
  auto plain = agent().store->exec("INSERT INTO routers (id) VALUES ('r1')");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "database is locked");
  // ... while the sample waits on; once the write commits, the sample does too.
  ASSERT_TRUE(writer->exec("COMMIT"));
  ASSERT_TRUE(clock.waitForSleeps(2));
  task.request_stop();
  task.join();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(column("SELECT COUNT(*) || ' ' || timestamp FROM system_metrics"),
            std::vector<std::string>{"1 2026-12-14 00:00:10"});
  EXPECT_EQ(log, "");
}

TEST_F(MetricsCollectorTest, ActiveConnectionsAreThoseOfTheLast15Seconds) {
  const TimePoint now = utcTime(2026, 12, 14, 12);
  cache("c1", "k1", now - 5s);
  cache("c2", "k1", now - 5s);
  cache("c3", "k2", now - 15s);  // on the line: out
  cache("c4", "k3", now - 16s);
  const ActiveCounts counts = collectActiveConnections(poller(), now);
  EXPECT_EQ(counts.connections, 2);
  EXPECT_EQ(counts.users, 1);
}

}  // namespace
}  // namespace tarvo
