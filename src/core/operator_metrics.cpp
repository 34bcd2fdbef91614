/*
 * Builds the Prometheus metrics of the agent in one registry and feeds them. The constructor
 * registers the families and keeps pointers into them, so the observing methods go straight to
 * their metric; those pointers are valid only while the registry lives. Durations arrive in
 * nanoseconds and are recorded in seconds, and collect() reads out everything registered for the
 * metrics answer.
 */
#include "core/operator_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace tarvo {
namespace {

// /check answers in tens of microseconds, a key listing of 100k keys in a few hundred
// milliseconds, a reload through sing-box's check in seconds.
const prometheus::Histogram::BucketBoundaries kRequestBuckets{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Unchanged runs at 1k keys take under a millisecond; a changed run at 100k keys about 0.1 s
// plus sing-box's check.
const prometheus::Histogram::BucketBoundaries kRegenerationBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// A poll is limited to 30 s.
const prometheus::Histogram::BucketBoundaries kPollBuckets{
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The floating-point duration keeps the fraction that a cast to whole seconds would drop:
// 1,500,000 ns gives 0.0015, which a request histogram counts from its 0.0025 bucket upwards.
double seconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

double unixSeconds(TimePoint at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

OperatorMetrics::OperatorMetrics() : registry_(std::make_unique<prometheus::Registry>()) {
  auto& requests =
      prometheus::BuildHistogram()
          .Name("tarvo_agent_api_request_duration_seconds")
          .Help(
              "Time from a request's first byte to its answer's last byte written, by route "
              "class.")
          .Register(*registry_);
  // Each class gets its series here, so it is exported with zero counts before its first request.
  // The array position is the enum value that observeRequest casts to an index, so
  // kRouteClassNames must stay in the order of RouteClass.
  for (std::size_t i = 0; i < kRouteClassNames.size(); ++i) {
    requests_[i] = &requests.Add({{"class", kRouteClassNames[i]}}, kRequestBuckets);
  }
  regeneration_ = &prometheus::BuildHistogram()
                       .Name("tarvo_agent_regeneration_latency_seconds")
                       .Help(
                           "Time regeneration runs took, as a histogram (the runs of "
                           "tarvo_agent_regeneration_duration_seconds).")
                       .Register(*registry_)
                       .Add({}, kRegenerationBuckets);
  poll_ = &prometheus::BuildHistogram()
               .Name("tarvo_agent_poll_latency_seconds")
               .Help(
                   "Time polls of the controller's /connections took, failed ones included, "
                   "as a histogram.")
               .Register(*registry_)
               .Add({}, kPollBuckets);
  auto& timedOut = prometheus::BuildCounter()
                       .Name("tarvo_agent_api_connections_timed_out_total")
                       .Help(
                           "API connections closed without an answer for breaking a time "
                           "limit, by limit.")
                       .Register(*registry_);
  // The same pairing by position as for the route classes: kTimeLimitNames must follow the order
  // of TimeLimit, or closes are counted under the wrong label.
  for (std::size_t i = 0; i < kTimeLimitNames.size(); ++i) {
    timedOut_[i] = &timedOut.Add({{"limit", kTimeLimitNames[i]}});
  }
  // Only the family is kept here, without adding a gauge: a gauge made now would export 0, which
  // reads as a last success in 1970. The series appears with the first success.
  lastPoll_ = &prometheus::BuildGauge()
                   .Name("tarvo_agent_last_successful_poll_timestamp_seconds")
                   .Help("When the last poll's snapshot was fetched and decoded.")
                   .Register(*registry_);
  lastSync_ = &prometheus::BuildGauge()
                   .Name("tarvo_agent_last_successful_sync_timestamp_seconds")
                   .Help(
                       "When a sync with the panel last succeeded: a full sync that stored "
                       "its keys, or a sync cycle's heartbeat that it answered.")
                   .Register(*registry_);
}

OperatorMetrics::~OperatorMetrics() = default;

// A value above the last bound is still counted: a request of 12 s lands only in the implicit +Inf
// bucket, as the bounds end at 10.
void OperatorMetrics::observeRequest(RouteClass routeClass, std::chrono::nanoseconds elapsed) {
  requests_[static_cast<std::size_t>(routeClass)]->Observe(seconds(elapsed));
}

void OperatorMetrics::observeRegeneration(std::chrono::nanoseconds elapsed) {
  regeneration_->Observe(seconds(elapsed));
}

void OperatorMetrics::observePoll(std::chrono::nanoseconds elapsed) {
  poll_->Observe(seconds(elapsed));
}

void OperatorMetrics::countTimedOut(TimeLimit limit) {
  timedOut_[static_cast<std::size_t>(limit)]->Increment();
}

// Family::Add returns the one gauge without labels, made on the first call.
void OperatorMetrics::pollSucceeded(TimePoint at) { lastPoll_->Add({}).Set(unixSeconds(at)); }

// Like the poll gauge, this one is absent until a first sync succeeds; later calls overwrite the
// same gauge.
void OperatorMetrics::syncSucceeded(TimePoint at) { lastSync_->Add({}).Set(unixSeconds(at)); }

std::vector<prometheus::MetricFamily> OperatorMetrics::collect() const {
  return registry_->Collect();
}

}  // namespace tarvo
