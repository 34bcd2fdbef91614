/*
 * Answers a scrape by joining two texts: one written through PrometheusText, one serialized by
 * prometheus-cpp from a vector of families. The first takes the agent's counters, the event counts
 * and the latest system sample; the second takes operatorMetrics and figures read during the
 * scrape, such as file sizes and process statistics. Both land in one exposition, so a metric name
 * must not appear in both. A figure that cannot be read is missing from the text and does not
 * change the status. Scrapes that share a SingBoxStateProbe ask for sing-box's state one at a
 * time.
 */
#include "api/prometheus_handler.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <chrono>
#include <sstream>
#include <vector>

#include "common/prometheus_text.h"
#include "core/version.h"
#include "database/metrics_store.h"
#include "database/sync_queue.h"
#include "metrics/process_stats.h"
#include "metrics/storage_stats.h"
#include "singbox/singbox_control.h"

namespace tarvo {
namespace {

// Position i names status class i + 1, so index 3 is "4xx". The length comes from kClasses:
// raising that without adding a name here still compiles and leaves a null pointer at the end.
constexpr std::array<const char*, ApiRequestCounters::kClasses> kClassNames{"1xx", "2xx", "3xx",
                                                                           "4xx", "5xx"};

// Durations are counted in nanoseconds but exposed in seconds, Prometheus's base unit: 1500000000
// becomes 1.5. A double holds whole nanoseconds exactly up to 2^53, about 104 days; larger totals
// are rounded.
double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Only the classes a route has answered: a route never called adds no lines.
void writeRequests(PrometheusText& out, const AgentCounters& counters, const RouteTable& routes) {
  // Samples belong to the family opened last, so no other family may be opened until both loops
  // are done.
  out.family("tarvo_agent_api_requests_total", MetricType::Counter,
             "API answers by route pattern and status class; requests that matched no route "
             "are under route=\"unmatched\".");
  for (const auto& route : routes.routes()) {
    // byRoute is indexed by registration number, and this check keeps the index below kMaxRoutes.
    // Routes numbered higher get no samples.
    if (route->number >= ApiRequestCounters::kMaxRoutes) continue;
    const auto& byClass = counters.api.byRoute[route->number];
    for (std::size_t i = 0; i < byClass.size(); ++i) {
      // Read once into n, so the value tested is also the value written, even if a request is
      // counted in between.
      if (std::uint64_t n = byClass[i].get(); n > 0) {
        out.sample({{"method", route->method}, {"route", route->pattern}, {"code", kClassNames[i]}},
                   n);
      }
    }
  }
  for (std::size_t i = 0; i < counters.api.unmatched.size(); ++i) {
    if (std::uint64_t n = counters.api.unmatched[i].get(); n > 0) {
      // There is no method label on these samples; Prometheus treats a missing label as an empty
      // one when grouping by method.
      out.sample({{"route", "unmatched"}, {"code", kClassNames[i]}}, n);
    }
  }
}

// Writes a summary without quantiles: a _sum in seconds and a _count. The growth of the first
// divided by the growth of the second is the mean time, e.g. 6 s over 4 runs gives 1.5 s.
void writeSummary(PrometheusText& out, std::string_view name, std::string_view help,
                  const DurationTotal& total) {
  // The count is read first: a run finishing between the two reads shows in the sum only.
  const std::uint64_t count = total.count.get();
  out.family(name, MetricType::Summary, help)
      .sample({}, seconds(total.nanoseconds.get()), "_sum")
      .sample({}, count, "_count");
}

void writeCounter(PrometheusText& out, std::string_view name, std::string_view help,
                  const Counter& counter) {
  out.family(name, MetricType::Counter, help).sample({}, counter.get());
}

void writeSingBox(PrometheusText& out, const AgentCounters& counters) {
  out.family("tarvo_agent_regenerations_total", MetricType::Counter,
             "Regeneration runs of the sing-box file by outcome.");
  // Unlike the request counts, outcomes are written at zero too, so each series exists from the
  // first scrape and its first increase is visible. Counter i gets name i, so both arrays must
  // keep the same order.
  for (std::size_t i = 0; i < counters.regenerations.size(); ++i) {
    out.sample({{"outcome", kRegenerationOutcomeNames[i]}}, counters.regenerations[i].get());
  }
  writeSummary(out, "tarvo_agent_regeneration_duration_seconds",
               "Time regeneration runs took (not counting the wait for a run before).",
               counters.regenerationDuration);
  out.family("tarvo_agent_singbox_command_failures_total", MetricType::Counter,
             "Failed systemctl reloads (a restart follows) and restarts of sing-box.")
      .sample({{"command", "reload"}}, counters.reloadFailures.get())
      .sample({{"command", "restart"}}, counters.restartFailures.get());
}

void writeFailedSteps(PrometheusText& out, const AgentCounters& counters) {
  out.family("tarvo_agent_failed_steps_total", MetricType::Counter,
             "Steps that failed and were logged while the work they belong to went on.");
  // The loop runs over the counters, so kFailedStepNames needs a name for each of them in the same
  // order.
  for (std::size_t i = 0; i < counters.failedSteps.size(); ++i) {
    out.sample({{"step", kFailedStepNames[i]}}, counters.failedSteps[i].get());
  }
}

void writeTraffic(PrometheusText& out, const AgentCounters& counters) {
  writeSummary(out, "tarvo_agent_poll_duration_seconds",
               "Time polls of the controller's /connections took, failed ones included.",
               counters.pollDuration);
  writeCounter(out, "tarvo_agent_poll_failures_total",
               "Polls whose snapshot could not be fetched or decoded.", counters.pollFailures);
  writeCounter(out, "tarvo_agent_poll_connections_seen_total",
               "Connections in all snapshots polled, summed.", counters.connectionsSeen);
  // A gauge because the number can fall between polls, while the total above it only accumulates.
  out.family("tarvo_agent_poll_connections", MetricType::Gauge,
             "Connections in the latest snapshot polled.")
      .sample({}, counters.lastPollConnections.get());
  writeCounter(out, "tarvo_agent_log_lines_read_total",
               "Lines read from the controller's log stream.", counters.logLinesRead);
  writeCounter(out, "tarvo_agent_log_lines_skipped_total",
               "Lines of the log stream that were not a log entry.", counters.logLinesSkipped);
  writeCounter(out, "tarvo_agent_log_stream_reconnects_total",
               "Connections to the log stream made after one ended.", counters.streamReconnects);
  // Both sources share one family, so summing over the source label gives the total: 700 from poll
  // and 300 from push make 1000. pushStatsHandler raises the push figure only after its rows are
  // saved.
  out.family("tarvo_agent_traffic_bytes_total", MetricType::Counter,
             "Traffic bytes stored, by where they came from.")
      .sample({{"source", "poll"}}, counters.polledTrafficBytes.get())
      .sample({{"source", "push"}}, counters.pushedTrafficBytes.get());
}

void writePanel(PrometheusText& out, Agent& agent) {
  const AgentCounters& counters = agent.counters;
  out.family("tarvo_agent_panel_calls_total", MetricType::Counter,
             "Calls to the panel by call and outcome.");
  // The second index is the outcome: 0 is ok, 1 is failed. Both are written even at zero, so a
  // failure ratio has both of its terms.
  for (std::size_t call = 0; call < counters.panelCalls.size(); ++call) {
    out.sample({{"call", kPanelCallNames[call]}, {"outcome", "ok"}},
               counters.panelCalls[call][0].get());
    out.sample({{"call", kPanelCallNames[call]}, {"outcome", "failed"}},
               counters.panelCalls[call][1].get());
  }
  Store& store = *agent.store;
  out.family("tarvo_agent_event_queue_depth", MetricType::Gauge,
             "Events waiting to be sent to the panel.");
  // Counted in the store on each scrape. If the count fails, the family keeps its header but gets
  // no sample, because a 0 would look like an empty queue.
  if (auto n = countPendingEvents(store)) {
    out.sample({}, *n);
  }
  out.family("tarvo_agent_events_parked", MetricType::Gauge,
             "Events the panel refused three times; they are not sent again.");
  if (auto n = countParkedEvents(store)) {
    out.sample({}, *n);
  }
}

void writeSystemSample(PrometheusText& out, Store& store) {
  auto sample = getCurrentMetrics(store);
  struct Family {
    const char* name;
    const char* help;
    double value;
  };
  // Seconds since the clock's epoch, with the fraction kept. The other six gauges describe this
  // same moment, so its age tells how stale they are.
  const auto stamp = sample ? std::chrono::duration<double>(sample->Timestamp.time_since_epoch())
                            : std::chrono::duration<double>(0);
  // The table is built even without a sample; its zeros are placeholders that never reach the
  // text, since the loop below tests sample again. The 7 must match the number of rows: with fewer
  // rows, the remaining entries would have null names.
  const std::array<Family, 7> families{{
      {"tarvo_agent_system_sample_timestamp_seconds", "When the latest system sample was taken.",
       stamp.count()},
      {"tarvo_agent_system_cpu_usage_percent", "CPU busy in the latest system sample.",
       sample ? sample->CPUUsage : 0},
      {"tarvo_agent_system_memory_usage_percent", "Memory in use in the latest system sample.",
       sample ? sample->MemoryUsage : 0},
      {"tarvo_agent_system_rx_mbps", "Mbit/s received in the latest system sample.",
       sample ? sample->RxBandwidth : 0},
      {"tarvo_agent_system_tx_mbps", "Mbit/s sent in the latest system sample.",
       sample ? sample->TxBandwidth : 0},
      {"tarvo_agent_system_active_connections",
       "Proxy connections in the latest system sample.",
       sample ? static_cast<double>(sample->ActiveConnections) : 0},
      {"tarvo_agent_system_active_users", "Distinct keys connected in the latest system sample.",
       sample ? static_cast<double>(sample->ActiveUsers) : 0},
  }};
  for (const Family& family : families) {
    out.family(family.name, MetricType::Gauge, family.help);
    if (sample) out.sample({}, family.value);
  }
}

// A family of one sample without labels.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  // Fit for Counter and Gauge only: the serializer picks the member to print by the family's type,
  // and whatever is not a Counter is stored in gauge here.
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {std::move(metric)}};
}

prometheus::MetricFamily gauge(std::string name, std::string help, double value) {
  return single(std::move(name), std::move(help), prometheus::MetricType::Gauge, value);
}

// What is read at scrape time; a figure that cannot be read is left out.
void addScrapeTimeFamilies(std::vector<prometheus::MetricFamily>& families, Agent& agent,
                           SingBoxStateProbe& singBox) {
  // The outer test asks whether there is an answer at all, the inner one what it is. A known false
  // is written as 0, while no answer yet leaves the family out.
  if (auto active = singBox.active(agent.paths, &agent.counters)) {
    families.push_back(gauge("tarvo_agent_singbox_active",
                             "1 when systemctl is-active sing-box answers active, else 0.",
                             *active ? 1 : 0));
  }

  const StorageStats storage = readStorageStats(agent.store->path());
  if (storage.databaseBytes) {
    families.push_back(gauge("tarvo_agent_database_size_bytes", "Size of the database file.",
                             static_cast<double>(*storage.databaseBytes)));
  }
  families.push_back(gauge("tarvo_agent_database_wal_size_bytes",
                           "Size of the database's write-ahead log (-wal file).",
                           static_cast<double>(storage.walBytes)));
  // Available bytes and total size come from one reading, so either both families appear or
  // neither does.
  if (storage.fileSystem) {
    families.push_back(gauge("tarvo_agent_database_filesystem_avail_bytes",
                             "Bytes still available to the agent on the database's file system.",
                             static_cast<double>(storage.fileSystem->availableBytes)));
    families.push_back(gauge("tarvo_agent_database_filesystem_size_bytes",
                             "Size of the database's file system.",
                             static_cast<double>(storage.fileSystem->sizeBytes)));
  }

  // The process figures must stay last: the early return skips everything below it, so an
  // unrelated family added there would vanish whenever these statistics cannot be read.
  auto process = readProcessStats();
  if (!process) return;
  families.push_back(single("process_cpu_seconds_total", "User and system CPU time spent.",
                            prometheus::MetricType::Counter, process->cpuSeconds));
  families.push_back(gauge("process_start_time_seconds",
                           "Start time of the process since the Unix epoch.",
                           process->startTimeSeconds));
  families.push_back(gauge("process_resident_memory_bytes", "Resident memory size.",
                           static_cast<double>(process->residentBytes)));
  families.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size.",
                           static_cast<double>(process->virtualBytes)));
  families.push_back(
      gauge("process_open_fds", "Open file descriptors.", static_cast<double>(process->openFds)));
  if (process->maxFds) {
    families.push_back(gauge("process_max_fds", "Limit of open file descriptors.",
                             static_cast<double>(*process->maxFds)));
  }
}

}  // namespace

std::optional<bool> SingBoxStateProbe::active(const Paths& paths, AgentCounters* counters) {
  // Tries the lock and never waits for it. The lock is held across singBoxStatus and the store to
  // last_, so a probe has at most one question running.
  std::unique_lock asking(asking_, std::try_to_lock);
  if (!asking.owns_lock()) {
    const int last = last_.load();
    // -1 becomes no answer, 0 false and 1 true. last_ is atomic because it is read here without
    // the mutex.
    return last < 0 ? std::nullopt : std::optional<bool>(last == 1);
  }
  // Only the exact text "active" counts; "activating", for example, gives false.
  const bool active = singBoxStatus(paths, counters) == "active";
  last_.store(active ? 1 : 0);
  return active;
}

std::string writePrometheusMetrics(Agent& agent, const RouteTable& routes,
                                   SingBoxStateProbe& singBox) {
  PrometheusText out;
  out.family("tarvo_agent_build_info", MetricType::Gauge, "The agent's version.")
      .sample({{"version", kVersion}}, std::int64_t{1});
  writeRequests(out, agent.counters, routes);
  writeSingBox(out, agent.counters);
  writeTraffic(out, agent.counters);
  writeFailedSteps(out, agent.counters);
  writePanel(out, agent);
  writeSystemSample(out, *agent.store);
  // Ends the first half: anything meant for PrometheusText has to be written to out before this
  // call.
  std::string text = out.take();

  // The families added later are kept and written by prometheus-cpp; the ones above keep
  // their own writer, which fixes their label order.
  std::vector<prometheus::MetricFamily> families = agent.operatorMetrics.collect();
  // Appends to the vector that already holds the operator metrics, so one Serialize call writes
  // both.
  addScrapeTimeFamilies(families, agent, singBox);
  std::ostringstream more;
  prometheus::TextSerializer().Serialize(more, families);
  text += more.str();
  return text;
}

std::string writePrometheusMetrics(Agent& agent, const RouteTable& routes) {
  // A new probe has no earlier answer and no other user, so this overload asks for the state on
  // each call. Concurrent calls are not held to one question at a time as they are with a shared
  // probe.
  SingBoxStateProbe singBox;
  return writePrometheusMetrics(agent, routes, singBox);
}

Response prometheusMetricsHandler(Agent& agent, const RouteTable& routes,
                                  SingBoxStateProbe& singBox, const Request&) {
  // The status is 200 even when some figures could not be read, so the scraper still gets the
  // rest.
  return Response{200, std::string(kPrometheusContentType),
                  writePrometheusMetrics(agent, routes, singBox), {}, {}};
}

}  // namespace tarvo
