#pragma once
// The connection poller: every two minutes, sing-box's /connections snapshot becomes per-key
// traffic rows; at local minutes that are multiples of 5 the roll-up follows.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "database/key_lookup.h"
#include "main/agent.h"
#include "singbox/controller.h"
#include "stats/poll_snapshot.h"

namespace tarvo {

inline constexpr std::chrono::minutes kPollPeriod{2};
// Cache entries not refreshed for longer than this are dropped (exactly this old stays).
inline constexpr std::chrono::seconds kCacheLifetime{300};

// Works out which key each connection of one poll belongs to. Built once per poll: it copies
// the stream entries it may use (updated within the stream's entry lifetime) under the read
// lock, releases it, and looks their router names up in one scan of the key table.
class Attribution {
 public:
  Attribution(Agent& agent, TimePoint now);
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
void collectClashStats(Agent& agent, const Clock& clock);
// The accounting of one decoded snapshot at `now`.
void accountSnapshot(Agent& agent, const PollSnapshot& snapshot, TimePoint now);
void accountSnapshot(Agent& agent, const ClashConnections& snapshot, TimePoint now);
void cleanupConnectionCache(Agent& agent, TimePoint now);

// The poller task's body: on each tick a poll, then the roll-up when the local minute is a
// multiple of 5. Returns on a stop request.
void runStatsCollector(Agent& agent, const Clock& clock, Ticker& ticker, std::stop_token stop);
// Logs "Starting stats collector..." and starts the poller as an agent task.
void startStatsCollector(Agent& agent, const Clock& clock);

}  // namespace tarvo
