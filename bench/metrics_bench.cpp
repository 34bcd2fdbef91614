// The metrics collector over three simulated days on a real SQLite file (samples every 10 s, the
// roll-ups, the pruning), with the agent's own memory (RssAnon) after the first hour, the first
// day and the third; then the history query over 90 days of hourly rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/metrics_store.h"
#include "metrics/collector.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

// Time passes only when the collector sleeps; sleeping stops at `limit` sleeps until raised.
class SteppedClock : public Clock {
 public:
  explicit SteppedClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Each call counts itself, wakes runTo, then blocks until the limit covers its number. A stop
  // request also ends the wait; the clock still moves to the deadline then, but the result is
  // false.
  bool sleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return sleeps_ <= limit_; });
    // A deadline already past must not turn the clock back.
    now_ = std::max(now_, deadline);
    return !stop.stop_requested();
  }
  // The limit counts from the start, not from the previous call: runTo(8640) after runTo(360)
  // allows 8,280 more sleeps. It returns once sleep number `sleeps` + 1 has begun, so the
  // collector is parked and the caller reads memory and time while it does no work.
  void runTo(long sleeps) {
    std::unique_lock lock(mutex_);
    limit_ = sleeps;
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeps_ > limit_; });
  }

 private:
  // Mutable because now() and sleepUntil() are const in the overridden interface, yet both lock
  // and the second advances the time.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable TimePoint now_;
  mutable long sleeps_ = 0;
  // At 0 the very first sleep blocks until runTo raises the limit.
  long limit_ = 0;
};

// `field` has to include the colon: for "RssAnon:" the rest of the line is blanks, the number and
// " kB", and stol skips the blanks and stops after the digits. Gives -1 when no line matches.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

std::filesystem::path freshDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void simulatedDay() {
  const auto dir = freshDir("tarvo-metrics-day-");
  auto store = initDatabase((dir / "agent.db").string());
  if (!store) return;
  Agent agent(Paths{}, Config{}, std::move(*store));
  SteppedClock clock(nowTime());
  LogStreamReader stream;
  Poller poller(agent, stream);
  std::jthread task(
      [&](std::stop_token stop) { runMetricsCollector(agent, poller, clock, "/", stop); });
  // One sleep per 10-second step: 360 an hour.
  clock.runTo(360);
  const long afterHour = statusKb("RssAnon:");
  const auto started = std::chrono::steady_clock::now();
  // A day is 24 * 360 = 8,640 sleeps; 360 are already spent, so the stopwatch covers 8,280 of
  // them, the 23 hours printed below.
  clock.runTo(8640);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long afterDay = statusKb("RssAnon:");
  clock.runTo(3 * 8640);
  const long afterThreeDays = statusKb("RssAnon:");
  task.request_stop();
  // The task holds references to the locals above, so it has to end before they do.
  task.join();
  auto rows = agent.store->queryInt("SELECT COUNT(*) FROM system_metrics");
  std::printf("simulated days: %ld samples kept; RssAnon after 1 h %ld kB, after 24 h %ld kB, "
              "after 72 h %ld kB; 23 h simulated in %.1f s\n",
              rows ? static_cast<long>(*rows) : -1L, afterHour, afterDay, afterThreeDays, seconds);
  std::filesystem::remove_all(dir);
}

void BM_History90Days(benchmark::State& state) {
  const auto dir = freshDir("tarvo-metrics-history-");
  auto store = initDatabase((dir / "agent.db").string());
  if (!store) return;
  const TimePoint now = nowTime();
  for (int hour = 0; hour < 90 * 24; ++hour) {
    (void)(*store)->execute(
        "INSERT INTO system_metrics_hourly (timestamp, cpu_usage_avg, cpu_usage_max, "
        "memory_usage_avg, rx_bandwidth_avg, tx_bandwidth_avg, active_connections_avg, "
        "active_users_avg) VALUES (datetime(?, ?), 12.5, 40, 61.2, 35.25, 12.75, 1234.5, 88.3)",
        toStoreText(now), "-" + std::to_string(hour) + " hours");
  }
  for (auto _ : state) {
    auto rows = getMetricsHistory(**store, "90d", now);
    // The loop above stored 90 * 24 = 2,160 rows, aged 0 to 2,159 hours, so up to ten may be
    // absent.
    if (!rows || rows->size() < 2150) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(rows);
  }
  // Lets go of the store before its directory is deleted.
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_History90Days)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the history benchmark so that its RssAnon figures hold nothing of that one's
  // memory.
  simulatedDay();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
