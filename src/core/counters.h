#pragma once
// The agent's operational counters, read by GET /metrics. Every hook is a relaxed atomic add:
// no lock and no allocation on the paths that count (requests, log lines, polls).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo {

class Counter {
 public:
  void add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// How many runs and how long they took in all (a summary without quantiles).
struct DurationTotal {
  Counter count;
  Counter nanoseconds;
  void record(std::chrono::nanoseconds elapsed) {
    count.add();
    nanoseconds.add(static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0));
  }
};

// Records the time from its construction to its end into a DurationTotal.
class ScopedDuration {
 public:
  explicit ScopedDuration(DurationTotal& total)
      : total_(total), started_(std::chrono::steady_clock::now()) {}
  ~ScopedDuration() { total_.record(std::chrono::steady_clock::now() - started_); }
  ScopedDuration(const ScopedDuration&) = delete;
  ScopedDuration& operator=(const ScopedDuration&) = delete;

 private:
  DurationTotal& total_;
  std::chrono::steady_clock::time_point started_;
};

// Answers by route number (the route table's order) and status class 1xx..5xx. Routes past the
// end of the array count with the unmatched requests.
struct ApiRequestCounters {
  static constexpr std::size_t kMaxRoutes = 64;
  static constexpr std::size_t kClasses = 5;
  using ByClass = std::array<Counter, kClasses>;

  static std::size_t classIndex(int status) {
    const int index = status / 100 - 1;
    return static_cast<std::size_t>(index < 0 ? 0 : index >= 5 ? 4 : index);
  }
  // `route` is the route's number, or kMaxRoutes (or more) for a request that matched none.
  void count(std::size_t route, int status) {
    (route < kMaxRoutes ? byRoute[route] : unmatched)[classIndex(status)].add();
  }

  std::array<ByClass, kMaxRoutes> byRoute{};
  ByClass unmatched{};
};

enum class RegenerationOutcome : std::size_t { Unchanged, Applied, Failed };
inline constexpr std::array<const char*, 3> kRegenerationOutcomeNames{"unchanged", "applied",
                                                                      "failed"};

enum class PanelCall : std::size_t { Register, Settings, Users, Events, Heartbeat };
inline constexpr std::array<const char*, 5> kPanelCallNames{"register", "settings", "users",
                                                            "events", "heartbeat"};

// Steps that fail without ending what they are part of: each failure is logged where it
// happens and counted here, so that a run of them shows on a dashboard.
enum class FailedStep : std::size_t {
  BackupRestore,     // the backup could not be put back after sing-box rejected a new file
  RouterSightings,   // a poll's router sightings were not stored
  EventBookkeeping,  // an event's delivery or attempt could not be recorded
  TrafficRollup,     // a step of the traffic roll-up failed
  RouterVisit,       // a router document request's visit was not recorded
  PollStore,         // a poll's rows and connection cache could not be stored
  PollRow,           // one row of a stored poll was refused (its bytes count at the next poll)
  PushStore,         // a record of POST /api/stats/push was not stored (its push answered 500)
  PollAttribution,   // a poll's key look-up failed (the connections it left out count later)
  CommandTimeout,    // a program the agent ran was killed at its time limit
};
inline constexpr std::array<const char*, 10> kFailedStepNames{
    "backup_restore",   "router_sightings", "event_bookkeeping", "traffic_rollup",
    "router_visit",     "poll_store",       "poll_row",          "push_store",
    "poll_attribution", "command_timeout"};

struct AgentCounters {
  ApiRequestCounters api;

  std::array<Counter, kFailedStepNames.size()> failedSteps{};
  void countFailure(FailedStep step, std::uint64_t times = 1) {
    failedSteps[static_cast<std::size_t>(step)].add(times);
  }

  std::array<Counter, kRegenerationOutcomeNames.size()> regenerations{};
  DurationTotal regenerationDuration;
  void countRegeneration(RegenerationOutcome outcome) {
    regenerations[static_cast<std::size_t>(outcome)].add();
  }
  // `systemctl reload` failed (a restart follows); `systemctl restart` failed too.
  Counter reloadFailures;
  Counter restartFailures;

  DurationTotal pollDuration;  // every poll, failed ones included
  Counter pollFailures;        // the snapshot could not be fetched or decoded
  Counter connectionsSeen;     // connections of every snapshot, summed
  Gauge lastPollConnections;
  void countPoll(std::size_t connections) {
    connectionsSeen.add(connections);
    lastPollConnections.set(static_cast<std::int64_t>(connections));
  }

  Counter logLinesRead;     // every line of the stream
  Counter logLinesSkipped;  // lines that were not a log entry
  Counter streamReconnects;

  // [call][0] answered as hoped, [call][1] failed.
  std::array<std::array<Counter, 2>, kPanelCallNames.size()> panelCalls{};
  void countPanelCall(PanelCall call, bool succeeded) {
    panelCalls[static_cast<std::size_t>(call)][succeeded ? 0 : 1].add();
  }

  Counter polledTrafficBytes;  // stored from the controller's snapshots
  Counter pushedTrafficBytes;  // stored from POST /api/stats/push
};

}  // namespace tarvo
