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
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "core/agent.h"
#include "database/key_lookup.h"
#include "controller/controller.h"
#include "logstream/reader.h"
#include "stats/poll_snapshot.h"

namespace tarvo {

inline constexpr std::chrono::minutes kPollPeriod{2};
// Cache entries not refreshed for longer than this are dropped (exactly this old stays).
inline constexpr std::chrono::seconds kCacheLifetime{300};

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
  // A copy of the cache (tests, benchmarks), and one entry set directly.
  std::map<std::string, ConnectionCache> cacheEntries() const;
  void setCacheEntry(std::string id, ConnectionCache entry);
  std::size_t cacheSize() const;
  void clearCache();

 private:
  friend void cleanupConnectionCache(Poller& poller, TimePoint now);
  friend void accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now);

  Agent& agent_;
  const LogStreamReader& stream_;
  mutable std::shared_mutex cacheLock_;
  std::unordered_map<std::string, ConnectionCache, TextHash, std::equal_to<>> cache_;
};

// Works out which key each connection of one poll belongs to. Built once per poll: it copies
// the stream entries it may use (updated within the stream's entry lifetime) under the read
// lock, releases it, and looks their router names up in one scan of the key table.
class Attribution {
 public:
  Attribution(Agent& agent, const LogStreamReader& stream, TimePoint now);
  // The key of a connection from `sourceIP`: the stream's match by that address first, then
  // the key that `cachedUUID` names (a connection id never changes user), then the only active
  // key. Empty when none applies. The text stays valid as long as this object.
  std::string_view determineUUID(std::string_view sourceIP, std::string_view cachedUUID);

  // The router id of a key placed through the stream, or nullptr when this poll does not know it.
  const std::string* knownRouterId(std::string_view uuid) const;

 private:
  Agent& agent_;
  std::unordered_map<std::string, const NamedKey*, TextHash, std::equal_to<>> keyBySource_;
  NamedKeys keysByName_;
  std::unordered_map<std::string_view, const std::string*> routerIdByKey_;  // into keysByName_
  NameSet cachedKeys_;  // one copy of each key that only the cache names
  std::optional<std::optional<std::string>> onlyKey_;  // looked up once, when first needed
};

// One poll: fetch, decode, clean the cache, account. Every failure ends the poll quietly.
void collectClashStats(Poller& poller, const Clock& clock);
// The accounting of one decoded snapshot at `now`.
void accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now);
void accountSnapshot(Poller& poller, const ClashConnections& snapshot, TimePoint now);
void cleanupConnectionCache(Poller& poller, TimePoint now);

// The poller task's body: on each tick a poll, then the roll-up when the local minute is a
// multiple of 5. Returns on a stop request.
void runStatsCollector(Poller& poller, const Clock& clock, Ticker& ticker, std::stop_token stop);
// Logs "Starting stats collector..." and starts the poller's task.
std::jthread startStatsCollector(Poller& poller, const Clock& clock);

}  // namespace tarvo
