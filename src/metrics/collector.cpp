#include "metrics/collector.h"

#include <array>
#include <functional>

#include "common/logging.h"
#include "database/metrics_store.h"
#include "metrics/sampler.h"
#include "stats/retention.h"

namespace tarvo {
namespace {

using namespace std::chrono;

// A sample waits this long for another writer rather than the pool's 5 s: the poll's rows of a
// large node and a full sync of a million keys commit in one transaction each and may hold the
// write lock for longer. The collector has nothing else to do meanwhile; its next tick is then
// taken late, once, on its grid.
constexpr milliseconds kSampleWaitForWriters = minutes(1);

struct Timer {
  microseconds period;
  TimePoint next;
  std::function<void(TimePoint)> job;
};

void logFailure(std::string_view prefix, const Result<void>& result) {
  if (!result) logLine(std::string(prefix) + result.error().message);
}

// Runs the timer's job when it is due. A tick not taken in time is taken once; the others that
// fell due meanwhile are dropped.
void runIfDue(Timer& timer, const Clock& clock) {
  const TimePoint now = clock.now();
  if (timer.next > now) return;
  timer.job(now);
  const auto behind = (clock.now() - timer.next) / timer.period;
  timer.next += timer.period * (behind + 1);
}

}  // namespace

ActiveCounts collectActiveConnections(const Poller& poller, TimePoint now) {
  return poller.activeCounts(now - seconds(15));
}

void runMetricsCollector(Agent& agent, const Poller& poller, const Clock& clock,
                         const std::filesystem::path& root, std::stop_token stop) {
  const TimePoint start = clock.now();
  MetricsSampler sampler(root, start);
  Store& store = *agent.store;
  auto sample = [&](TimePoint now) {
    SystemMetrics metrics = sampler.sample(now);
    const ActiveCounts active = collectActiveConnections(poller, now);
    metrics.ActiveConnections = active.connections;
    metrics.ActiveUsers = active.users;
    logFailure("Failed to save metrics: ",
               saveSystemMetrics(store, metrics, kSampleWaitForWriters));
  };
  Timer sampling{seconds(10), start + seconds(10), sample};
  // The daily clean-up takes minutes on a large store: the samples that fall due meanwhile are
  // taken in its pauses, while the write lock is free.
  auto pauseTakingSamples = [&](microseconds pause) {
    if (!clock.sleepFor(pause, stop)) return false;
    runIfDue(sampling, clock);
    return true;
  };
  Timer pruneMetrics{hours(1), start + hours(1), [&](TimePoint now) {
                       logFailure("Failed to cleanup old metrics: ", cleanupOldMetrics(store, now));
                     }};
  Timer pruneTraffic{hours(24), start + hours(24), [&](TimePoint now) {
                       logFailure("Failed to cleanup old traffic: ",
                                  cleanupOldTraffic(store, now, pauseTakingSamples));
                     }};
  Timer fiveMinutes{minutes(5), start + minutes(5), [&](TimePoint now) {
                      logFailure("Failed to aggregate 5min metrics: ",
                                 aggregate5MinuteMetrics(store, now));
                    }};
  Timer hourly{hours(1), start + hours(1), [&](TimePoint now) {
                 logFailure("Failed to aggregate hourly metrics: ",
                            aggregateHourlyMetrics(store, now));
               }};
  // All five start now; none runs at start. One task, so the jobs never overlap.
  const std::array<Timer*, 5> timers = {&sampling, &pruneMetrics, &pruneTraffic, &fiveMinutes,
                                        &hourly};
  for (;;) {
    TimePoint due = timers[0]->next;
    for (const Timer* timer : timers) due = std::min(due, timer->next);
    if (!clock.sleepUntil(due, stop)) return;
    for (Timer* timer : timers) {
      runIfDue(*timer, clock);
      if (stop.stop_requested()) return;
    }
  }
}

std::jthread startMetricsCollector(Agent& agent, const Poller& poller, const Clock& clock) {
  logLine("Starting system metrics collector...");
  return std::jthread([&agent, &poller, &clock](std::stop_token stop) {
    runMetricsCollector(agent, poller, clock, "/", stop);
  });
}

}  // namespace tarvo
