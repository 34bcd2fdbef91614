#pragma once
// What GET /metrics reports beyond the counters of counters.h, kept by prometheus-cpp: latency
// histograms (API answers by route class, regeneration runs, polls), connections closed by the
// server's time limits, and when the last poll and the last panel sync succeeded.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/time_text.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
struct MetricFamily;
template <typename T>
class Family;
}  // namespace prometheus

namespace tarvo {

// Routes grouped by what their answers cost, so the latency histogram stays small.
enum class RouteClass : std::uint8_t {
  Check,      // GET /check
  Status,     // health, info
  Keys,       // users and routers
  Config,     // the sing-box file, reloads, router documents
  Stats,      // traffic statistics and the push
  Live,       // online keys and the stream's connections
  Metrics,    // system metrics
  Sync,       // sync triggers
  Scrape,     // GET /metrics
  Other,      // any other pattern
  Unmatched,  // requests that matched no route
};
inline constexpr std::array<const char*, 11> kRouteClassNames{
    "check",   "status", "keys",   "config", "stats",    "live",
    "metrics", "sync",   "scrape", "other",  "unmatched"};

// The server's time limits (see ServerOptions): which one closed a connection.
enum class TimeLimit : std::uint8_t { Head, Idle, Body, Answer };
inline constexpr std::array<const char*, 4> kTimeLimitNames{"head", "idle", "body", "answer"};

class OperatorMetrics {
 public:
  OperatorMetrics();
  ~OperatorMetrics();
  OperatorMetrics(const OperatorMetrics&) = delete;
  OperatorMetrics& operator=(const OperatorMetrics&) = delete;

  // Each is one histogram observation: no allocation, one short lock inside the library.
  void observeRequest(RouteClass routeClass, std::chrono::nanoseconds elapsed);
  void observeRegeneration(std::chrono::nanoseconds elapsed);
  void observePoll(std::chrono::nanoseconds elapsed);

  void countTimedOut(TimeLimit limit);

  // The gauges have no sample until the first success.
  void pollSucceeded(TimePoint at);  // a snapshot fetched and decoded
  void syncSucceeded(
      TimePoint at);  // a full sync stored the panel's keys, or it answered a heartbeat

  // The families as they are now, for the scrape.
  std::vector<prometheus::MetricFamily> collect() const;

 private:
  std::unique_ptr<prometheus::Registry> registry_;
  std::array<prometheus::Histogram*, kRouteClassNames.size()> requests_{};
  prometheus::Histogram* regeneration_ = nullptr;
  prometheus::Histogram* poll_ = nullptr;
  std::array<prometheus::Counter*, kTimeLimitNames.size()> timedOut_{};
  prometheus::Family<prometheus::Gauge>* lastPoll_ = nullptr;
  prometheus::Family<prometheus::Gauge>* lastSync_ = nullptr;
};

// Observes the time from its construction to its end.
class ScopedLatency {
 public:
  using Observe = void (OperatorMetrics::*)(std::chrono::nanoseconds);
  ScopedLatency(OperatorMetrics& metrics, Observe observe)
      : metrics_(metrics), observe_(observe), started_(std::chrono::steady_clock::now()) {}
  ~ScopedLatency() { (metrics_.*observe_)(std::chrono::steady_clock::now() - started_); }
  ScopedLatency(const ScopedLatency&) = delete;
  ScopedLatency& operator=(const ScopedLatency&) = delete;

 private:
  OperatorMetrics& metrics_;
  Observe observe_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace tarvo
