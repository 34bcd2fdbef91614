#include "stats/poller.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/logging.h"
#include "database/traffic.h"
#include "stats/rollup.h"

namespace tarvo {
namespace {

std::int64_t difference(std::int64_t total, std::int64_t last) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) -
                                   static_cast<std::uint64_t>(last));
}

// Where each attributed key was last seen: the source address of the last connection in the
// snapshot that names it, with that connection's place.
struct LastSource {
  std::size_t at;
  std::string_view source;
};
using LastSources = std::unordered_map<std::string_view, LastSource>;

// Marks each attributed key's router as seen from the source address of the last connection in
// the snapshot that names one of its keys.
void recordRouterSightings(Agent& agent, const Attribution& attribution,
                           const LastSources& lastByKey) {
  NameSet unknown;
  for (const auto& [uuid, last] : lastByKey) {
    if (attribution.knownRouterId(uuid) == nullptr) unknown.emplace(uuid);
  }
  NameMap looked;
  if (!unknown.empty()) {
    auto found = routerIdsOfKeys(*agent.store, unknown);
    if (found) looked = std::move(*found);
  }
  std::unordered_map<std::string_view, LastSource> lastByRouter;
  for (const auto& [uuid, last] : lastByKey) {
    const std::string* id = attribution.knownRouterId(uuid);
    if (id == nullptr) {
      auto it = looked.find(uuid);
      if (it != looked.end()) id = &it->second;
    }
    if (id == nullptr || id->empty()) continue;
    auto [at, added] = lastByRouter.try_emplace(*id, last);
    if (!added && at->second.at < last.at) at->second = last;
  }
  // In id order: the updates walk the routers' index instead of jumping around it.
  std::vector<RouterSighting> sightings;
  sightings.reserve(lastByRouter.size());
  for (const auto& [id, last] : lastByRouter) sightings.push_back({id, last.source});
  std::ranges::sort(sightings, {}, &RouterSighting::routerId);
  (void)saveRouterSightings(*agent.store, sightings);
}

// The bytes of the rows that reached the store.
std::uint64_t storedBytes(const std::vector<TrafficRow>& rows,
                          const Result<std::vector<bool>>& stored) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; stored && i < rows.size() && i < stored->size(); ++i) {
    if ((*stored)[i]) bytes += static_cast<std::uint64_t>(rows[i].bytes);
  }
  return bytes;
}

}  // namespace

Attribution::Attribution(Agent& agent, const LogStreamReader& stream, TimePoint now)
    : agent_(agent) {
  auto entries = stream.placementsAfter(now - kStreamEntryLifetime);
  NameSet names;
  for (const auto& entry : entries) names.insert(entry.routerName);
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) return;
  keysByName_ = std::move(*keys);
  for (auto& entry : entries) {
    auto key = keysByName_.find(entry.routerName);
    if (key != keysByName_.end()) keyBySource_.try_emplace(std::move(entry.sourceIP), &key->second);
  }
  routerIdByKey_.reserve(keysByName_.size());
  for (const auto& [name, key] : keysByName_) routerIdByKey_.try_emplace(key.uuid, &key.routerId);
}

std::string_view Attribution::determineUUID(std::string_view source,
                                            std::string_view cachedUUID) {
  if (!source.empty()) {
    if (auto key = keyBySource_.find(source); key != keyBySource_.end()) return key->second->uuid;
  }
  if (!cachedUUID.empty()) {
    auto known = cachedKeys_.find(cachedUUID);
    if (known == cachedKeys_.end()) known = cachedKeys_.emplace(cachedUUID).first;
    return *known;
  }
  if (!onlyKey_) {
    auto only = onlyActiveKey(*agent_.store);
    onlyKey_ = only ? std::move(*only) : std::nullopt;
  }
  return *onlyKey_ ? std::string_view(**onlyKey_) : std::string_view();
}

const std::string* Attribution::knownRouterId(std::string_view uuid) const {
  auto found = routerIdByKey_.find(uuid);
  return found == routerIdByKey_.end() ? nullptr : found->second;
}

ActiveCounts Poller::activeCounts(TimePoint after) const {
  std::unordered_set<std::string_view> users;
  ActiveCounts counts;
  // An in-memory scan: the poller's writes wait only for its length.
  std::shared_lock lock(cacheLock_);
  for (const auto& [id, entry] : cache_) {
    if (entry.LastUpdate <= after) continue;
    ++counts.connections;
    users.insert(entry.UUID);
  }
  counts.users = static_cast<std::int64_t>(users.size());
  return counts;
}

std::map<std::string, ConnectionCache> Poller::cacheEntries() const {
  std::shared_lock lock(cacheLock_);
  return {cache_.begin(), cache_.end()};
}

void Poller::setCacheEntry(std::string id, ConnectionCache entry) {
  std::unique_lock lock(cacheLock_);
  cache_.insert_or_assign(std::move(id), std::move(entry));
}

std::size_t Poller::cacheSize() const {
  std::shared_lock lock(cacheLock_);
  return cache_.size();
}

void Poller::clearCache() {
  std::unique_lock lock(cacheLock_);
  cache_.clear();
}

void cleanupConnectionCache(Poller& poller, TimePoint now) {
  const TimePoint oldest = now - kCacheLifetime;
  std::unique_lock lock(poller.cacheLock_);
  std::erase_if(poller.cache_,
                [oldest](const auto& item) { return item.second.LastUpdate < oldest; });
}

void accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now) {
  Agent& agent = poller.agent_;
  cleanupConnectionCache(poller, now);
  const auto& entries = snapshot.entries();
  const std::size_t count = entries.size();

  // Only this task writes the cache, so the entries found here stay put until the write below;
  // nothing is copied.
  std::vector<const ConnectionCache*> cached(count, nullptr);
  {
    std::shared_lock lock(poller.cacheLock_);
    for (std::size_t i = 0; i < count; ++i) {
      auto found = poller.cache_.find(entries[i].id);
      if (found != poller.cache_.end()) cached[i] = &found->second;
    }
  }
  Attribution attribution(agent, poller.stream_, now);

  struct Pending {
    std::uint32_t connection;
    std::uint32_t row;  // the traffic row this entry waits for, or kNoRow
    std::string_view uuid;
  };
  constexpr std::uint32_t kNoRow = UINT32_MAX;
  std::vector<Pending> pending;
  std::vector<TrafficRow> rows;
  LastSources lastByKey;
  pending.reserve(count);
  rows.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    const PollSnapshot::Entry& entry = entries[i];
    const std::string_view uuid =
        attribution.determineUUID(*entry.source, cached[i] ? cached[i]->UUID : std::string_view());
    if (uuid.empty()) continue;
    const std::int64_t delta =
        cached[i] ? difference(entry.total, cached[i]->LastBytes) : entry.total;
    std::uint32_t row = kNoRow;
    if (delta > 0) {
      row = static_cast<std::uint32_t>(rows.size());
      rows.push_back({uuid, *entry.domain, delta});
    }
    pending.push_back({static_cast<std::uint32_t>(i), row, uuid});
    if (!entry.source->empty()) lastByKey.insert_or_assign(uuid, LastSource{i, *entry.source});
  }

  auto stored = saveTrafficRows(*agent.store, rows);
  agent.counters.polledTrafficBytes.add(storedBytes(rows, stored));
  {
    std::unique_lock lock(poller.cacheLock_);
    for (const auto& item : pending) {
      // A row that did not reach the store leaves the old base, so its bytes count next time.
      if (item.row != kNoRow && (!stored || !(*stored)[item.row])) continue;
      const PollSnapshot::Entry& entry = entries[item.connection];
      auto at = poller.cache_.find(entry.id);
      if (at == poller.cache_.end()) {
        at = poller.cache_.try_emplace(std::string(entry.id)).first;
      }
      // The key text is kept when it is the same: no new allocation per connection and poll.
      if (at->second.UUID != item.uuid) at->second.UUID.assign(item.uuid);
      at->second.LastBytes = entry.total;
      at->second.LastUpdate = now;
    }
  }
  recordRouterSightings(agent, attribution, lastByKey);
}

void accountSnapshot(Poller& poller, const ClashConnections& snapshot, TimePoint now) {
  PollSnapshot compact;
  for (const auto& connection : snapshot.Connections) compact.add(connection);
  accountSnapshot(poller, compact, now);
}

void collectClashStats(Poller& poller, const Clock& clock) {
  Agent& agent = poller.agent();
  {
    ScopedDuration timed(agent.counters.pollDuration);
    ScopedLatency latency(agent.operatorMetrics, &OperatorMetrics::observePoll);
    PollSnapshot snapshot;
    auto fetched = visitConnections(agent.paths.controllerUrl,
                                    [&snapshot](const ClashConnection& c) { snapshot.add(c); });
    if (!fetched) {
      agent.counters.pollFailures.add();
      return;
    }
    agent.counters.countPoll(snapshot.entries().size());
    const TimePoint now = clock.now();
    agent.operatorMetrics.pollSucceeded(now);
    accountSnapshot(poller, snapshot, now);
  }
  // A large snapshot leaves many freed blocks between the cache's; give their pages back
  // instead of carrying them until the next poll.
  malloc_trim(0);
}

void runStatsCollector(Poller& poller, const Clock& clock, Ticker& ticker, std::stop_token stop) {
  while (ticker.wait(stop)) {
    collectClashStats(poller, clock);
    const TimePoint now = clock.now();
    if (localMinute(now) % 5 == 0) aggregateStats(poller.agent(), now);
  }
}

std::jthread startStatsCollector(Poller& poller, const Clock& clock) {
  logLine("Starting stats collector...");
  return std::jthread([&poller, &clock](std::stop_token stop) {
    PeriodicTicker ticker(clock, kPollPeriod);
    runStatsCollector(poller, clock, ticker, stop);
  });
}

}  // namespace tarvo
