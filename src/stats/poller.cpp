#include "stats/poller.h"

#include <malloc.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/logging.h"
#include "database/traffic.h"
#include "stats/rollup.h"

namespace tarvo {
namespace {

// upload + download as the controller's signed 64-bit counters add, wrapping instead of
// overflowing.
std::int64_t totalBytes(const ClashConnection& connection) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(connection.Upload) +
                                   static_cast<std::uint64_t>(connection.Download));
}

std::int64_t difference(std::int64_t total, std::int64_t last) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) -
                                   static_cast<std::uint64_t>(last));
}

// Marks each attributed key's router as seen from the source address of the last connection in
// the snapshot that names it.
void recordRouterSightings(Agent& agent, const Attribution& attribution,
                           const std::vector<std::pair<std::string_view, std::string_view>>&
                               sourceByKey) {
  NameSet unknown;
  for (const auto& [uuid, source] : sourceByKey) {
    if (attribution.knownRouterId(uuid) == nullptr) unknown.emplace(uuid);
  }
  NameMap looked;
  if (!unknown.empty()) {
    auto found = routerIdsOfKeys(*agent.store, unknown);
    if (found) looked = std::move(*found);
  }
  std::unordered_map<std::string_view, std::string_view> lastSource;
  std::vector<std::string_view> order;
  for (const auto& [uuid, source] : sourceByKey) {
    const std::string* id = attribution.knownRouterId(uuid);
    if (id == nullptr) {
      auto it = looked.find(uuid);
      if (it != looked.end()) id = &it->second;
    }
    if (id == nullptr || id->empty()) continue;
    auto [at, added] = lastSource.try_emplace(*id, source);
    if (added) {
      order.push_back(*id);
    } else {
      at->second = source;
    }
  }
  std::vector<RouterSighting> sightings;
  sightings.reserve(order.size());
  for (std::string_view id : order) sightings.push_back({id, lastSource[id]});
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

Attribution::Attribution(Agent& agent, TimePoint now) : agent_(agent) {
  const TimePoint oldest = now - kStreamEntryLifetime;
  std::vector<std::pair<std::string, std::string>> entries;  // source address, router name
  {
    std::shared_lock lock(agent.streamConnectionsLock);
    entries.reserve(agent.streamConnections.size());
    for (const auto& [number, info] : agent.streamConnections) {
      if (info.SourceIP.empty() || info.RouterName.empty() || info.LastSeen <= oldest) continue;
      entries.emplace_back(info.SourceIP, info.RouterName);
    }
  }
  NameSet names;
  for (const auto& entry : entries) names.insert(entry.second);
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) return;
  keysByName_ = std::move(*keys);
  for (auto& [source, name] : entries) {
    auto key = keysByName_.find(name);
    if (key != keysByName_.end()) keyBySource_.try_emplace(std::move(source), &key->second);
  }
  for (const auto& [name, key] : keysByName_) routerIdByKey_.try_emplace(key.uuid, key.routerId);
}

std::string_view Attribution::determineUUID(const ClashConnection& connection,
                                            std::string_view cachedUUID) {
  const std::string& source = connection.Metadata.SourceIP;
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
  return found == routerIdByKey_.end() ? nullptr : &found->second;
}

void cleanupConnectionCache(Agent& agent, TimePoint now) {
  const TimePoint oldest = now - kCacheLifetime;
  std::unique_lock lock(agent.connectionCacheLock);
  std::erase_if(agent.connectionCache,
                [oldest](const auto& item) { return item.second.LastUpdate < oldest; });
}

void accountSnapshot(Agent& agent, const ClashConnections& snapshot, TimePoint now) {
  cleanupConnectionCache(agent, now);
  const std::size_t count = snapshot.Connections.size();

  // Only this task writes the cache, so the entries found here stay put until the write below;
  // nothing is copied.
  std::vector<const ConnectionCache*> cached(count, nullptr);
  {
    std::shared_lock lock(agent.connectionCacheLock);
    for (std::size_t i = 0; i < count; ++i) {
      auto found = agent.connectionCache.find(snapshot.Connections[i].ID);
      if (found != agent.connectionCache.end()) cached[i] = &found->second;
    }
  }
  Attribution attribution(agent, now);

  struct Pending {
    std::size_t connection;
    std::string_view uuid;
    std::int64_t total;
    std::size_t row;  // the traffic row this entry waits for, or kNoRow
  };
  constexpr std::size_t kNoRow = SIZE_MAX;
  std::vector<Pending> pending;
  std::vector<TrafficRow> rows;
  std::vector<std::pair<std::string_view, std::string_view>> sourceByKey;
  pending.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    const ClashConnection& connection = snapshot.Connections[i];
    const std::string_view uuid =
        attribution.determineUUID(connection, cached[i] ? cached[i]->UUID : std::string_view());
    if (uuid.empty()) continue;
    const auto& metadata = connection.Metadata;
    const std::string& domain = metadata.Host.empty() ? metadata.DestinationIP : metadata.Host;
    const std::int64_t total = totalBytes(connection);
    const std::int64_t delta = cached[i] ? difference(total, cached[i]->LastBytes) : total;
    std::size_t row = kNoRow;
    if (delta > 0) {
      row = rows.size();
      rows.push_back({uuid, domain, delta});
    }
    pending.push_back({i, uuid, total, row});
    if (!metadata.SourceIP.empty()) sourceByKey.emplace_back(uuid, metadata.SourceIP);
  }

  auto stored = saveTrafficRows(*agent.store, rows);
  agent.counters.polledTrafficBytes.add(storedBytes(rows, stored));
  {
    std::unique_lock lock(agent.connectionCacheLock);
    for (const auto& item : pending) {
      // A row that did not reach the store leaves the old base, so its bytes count next time.
      if (item.row != kNoRow && (!stored || !(*stored)[item.row])) continue;
      const std::string& id = snapshot.Connections[item.connection].ID;
      auto [entry, added] = agent.connectionCache.try_emplace(id);
      // The key text is kept when it is the same: no new allocation per connection and poll.
      if (entry->second.UUID != item.uuid) entry->second.UUID.assign(item.uuid);
      entry->second.LastBytes = item.total;
      entry->second.LastUpdate = now;
    }
  }
  recordRouterSightings(agent, attribution, sourceByKey);
}

void collectClashStats(Agent& agent, const Clock& clock) {
  {
    ScopedDuration timed(agent.counters.pollDuration);
    auto snapshot = fetchConnections(agent.paths.controllerUrl);
    if (!snapshot) {
      agent.counters.pollFailures.add();
      return;
    }
    agent.counters.countPoll(snapshot->Connections.size());
    accountSnapshot(agent, *snapshot, clock.now());
  }
  // A large snapshot leaves many freed blocks between the cache's; give their pages back
  // instead of carrying them until the next poll.
  malloc_trim(0);
}

void runStatsCollector(Agent& agent, const Clock& clock, Ticker& ticker, std::stop_token stop) {
  while (ticker.wait(stop)) {
    collectClashStats(agent, clock);
    const TimePoint now = clock.now();
    if (localMinute(now) % 5 == 0) aggregateStats(agent, now);
  }
}

void startStatsCollector(Agent& agent, const Clock& clock) {
  logLine("Starting stats collector...");
  agent.tasks.emplace_back([&agent, &clock](std::stop_token stop) {
    PeriodicTicker ticker(clock, kPollPeriod);
    runStatsCollector(agent, clock, ticker, stop);
  });
}

}  // namespace tarvo
