#pragma once
// The connection poller: every two minutes, sing-box's /connections snapshot becomes per-key
// traffic rows; at local minutes that are multiples of 5 the roll-up follows.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.h"
#include "controller/controller.h"
#include "core/agent.h"
#include "logstream/reader.h"
#include "stats/connection_table.h"
#include "stats/poll_snapshot.h"

namespace tarvo {

inline constexpr std::chrono::minutes kPollPeriod{2};

// The poller's memory of one connection of the /connections snapshot.
struct ConnectionCache {
  std::string UUID;            // the key the connection was last attributed to
  std::int64_t LastBytes = 0;  // upload + download at the last poll that attributed it
  TimePoint LastUpdate;
};

// Live connections and keys as the sampler counts them.
struct ActiveCounts {
  std::int64_t connections = 0;
  std::int64_t users = 0;
};

// The poller's state: the connection cache, written by the poller's task only and read by the
// metrics sampler. The lock is never held across a query or a request.
class Poller {
 public:
  Poller(Agent& agent, const LogStreamReader& stream) : agent_(agent), stream_(stream) {}
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  Agent& agent() const { return agent_; }
  const LogStreamReader& stream() const { return stream_; }

  // Connections and distinct keys of the entries updated after `after`.
  ActiveCounts activeCounts(TimePoint after) const;
  // Loads the cache as the last stored poll left it (at start-up, before the first poll); the
  // number of entries. Until it succeeds, the next poll rewrites the stored cache whole.
  Result<std::size_t> restoreCache();
  // A copy of the cache (tests, benchmarks), and one entry set directly.
  std::map<std::string, ConnectionCache> cacheEntries() const;
  void setCacheEntry(std::string id, ConnectionCache entry);
  std::size_t cacheSize() const;
  void clearCache();

 private:
  friend bool accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now);

  Agent& agent_;
  const LogStreamReader& stream_;
  mutable std::shared_mutex cacheLock_;
  ConnectionTable cache_;
  // What the store holds of the cache, for writing only what a poll changes (the poller's task
  // only, or the restore before it starts): the time of the last stored poll, and whether the
  // stored entries are the cache's (not after a failed restore or an entry set directly).
  std::optional<TimePoint> lastPollTime_;
  bool storeMatches_ = false;
};

// One poll: fetch, decode, account. A failed fetch or decoding ends the poll and is counted; a
// failed store write is logged; either way nothing is counted and the cache stays as it was.
// The last successful poll is stamped only when its accounting was whole (accountSnapshot).
void collectClashStats(Poller& poller, const Clock& clock);
// The accounting of one decoded snapshot at `now`: its rows and the cache after it (the
// connections of the snapshot that are attributed) are stored in one transaction, then the
// cache in memory becomes that. True when every row was stored and every key look-up answered;
// what was left out is logged, counted, and counts at a later poll.
bool accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now);
bool accountSnapshot(Poller& poller, const ClashConnections& snapshot, TimePoint now);

// The poller task's body: on each tick a poll, then the roll-up when the local minute is a
// multiple of 5. Returns on a stop request.
void runStatsCollector(Poller& poller, const Clock& clock, Ticker& ticker, std::stop_token stop);
// Logs "Starting stats collector...", restores the cache from the store (a failure is logged and
// the cache starts empty) and starts the poller's task.
std::jthread startStatsCollector(Poller& poller, const Clock& clock);

}  // namespace tarvo
