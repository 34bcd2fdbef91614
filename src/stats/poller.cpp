#include "stats/poller.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/logging.h"
#include "database/traffic.h"
#include "logstream/reader.h"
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

// The cache entry of each connection, copied under one read lock.
std::vector<std::optional<ConnectionCache>> cachedEntries(Agent& agent,
                                                         const ClashConnections& snapshot) {
  std::vector<std::optional<ConnectionCache>> cached(snapshot.Connections.size());
  std::shared_lock lock(agent.connectionCacheLock);
  for (std::size_t i = 0; i < cached.size(); ++i) {
    auto found = agent.connectionCache.find(snapshot.Connections[i].ID);
    if (found != agent.connectionCache.end()) cached[i] = found->second;
  }
  return cached;
}

// Marks each attributed key's router as seen from the source address of the last connection in
// the snapshot that names it.
void recordRouterSightings(Agent& agent, const std::vector<std::pair<std::string, std::string>>&
                                             sourceByKey) {
  NameSet keys;
  for (const auto& [uuid, source] : sourceByKey) keys.insert(uuid);
  auto routerIds = routerIdsOfKeys(*agent.store, keys);
  if (!routerIds) return;
  std::unordered_map<std::string_view, std::string_view> lastSource;
  std::vector<std::string_view> order;
  for (const auto& [uuid, source] : sourceByKey) {
    auto id = routerIds->find(uuid);
    if (id == routerIds->end()) continue;
    if (!lastSource.contains(id->second)) order.push_back(id->second);
    lastSource[id->second] = source;
  }
  std::vector<RouterSighting> sightings;
  sightings.reserve(order.size());
  for (std::string_view id : order) sightings.push_back({id, lastSource[id]});
  (void)saveRouterSightings(*agent.store, sightings);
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
  for (const auto& [source, name] : entries) {
    auto key = keys->find(name);
    if (key != keys->end()) keyBySource_.try_emplace(source, key->second);
  }
}

std::string Attribution::determineUUID(const ClashConnection& connection,
                                       std::string_view cachedUUID) {
  const std::string& source = connection.Metadata.SourceIP;
  if (!source.empty()) {
    if (auto key = keyBySource_.find(source); key != keyBySource_.end()) return key->second;
  }
  if (!cachedUUID.empty()) return std::string(cachedUUID);
  if (!onlyKey_) {
    auto only = onlyActiveKey(*agent_.store);
    onlyKey_ = only ? std::move(*only) : std::nullopt;
  }
  return onlyKey_->value_or("");
}

void cleanupConnectionCache(Agent& agent, TimePoint now) {
  const TimePoint oldest = now - kCacheLifetime;
  std::unique_lock lock(agent.connectionCacheLock);
  std::erase_if(agent.connectionCache,
                [oldest](const auto& item) { return item.second.LastUpdate < oldest; });
}

void accountSnapshot(Agent& agent, const ClashConnections& snapshot, TimePoint now) {
  cleanupConnectionCache(agent, now);
  const auto cached = cachedEntries(agent, snapshot);
  Attribution attribution(agent, now);

  struct Update {
    const std::string* id;
    ConnectionCache entry;
    std::optional<std::size_t> row;  // the traffic row this update waits for
  };
  std::vector<Update> updates;
  std::vector<std::string> keys;  // owns the texts the rows point into
  std::vector<TrafficRow> rows;
  std::vector<std::pair<std::string, std::string>> sourceByKey;
  updates.reserve(snapshot.Connections.size());
  keys.reserve(snapshot.Connections.size());

  for (std::size_t i = 0; i < snapshot.Connections.size(); ++i) {
    const ClashConnection& connection = snapshot.Connections[i];
    const std::string_view cachedUUID = cached[i] ? std::string_view(cached[i]->UUID) : "";
    std::string uuid = attribution.determineUUID(connection, cachedUUID);
    if (uuid.empty()) continue;
    keys.push_back(std::move(uuid));
    const std::string& key = keys.back();
    const auto& metadata = connection.Metadata;
    const std::string& domain = metadata.Host.empty() ? metadata.DestinationIP : metadata.Host;
    const std::int64_t total = totalBytes(connection);
    const std::int64_t delta = cached[i] ? difference(total, cached[i]->LastBytes) : total;
    Update update{&connection.ID, ConnectionCache{key, total, now}, std::nullopt};
    if (delta > 0) {
      update.row = rows.size();
      rows.push_back({key, domain, delta});
    }
    updates.push_back(std::move(update));
    if (!metadata.SourceIP.empty()) sourceByKey.emplace_back(key, metadata.SourceIP);
  }

  auto stored = saveTrafficRows(*agent.store, rows);
  {
    std::unique_lock lock(agent.connectionCacheLock);
    for (auto& update : updates) {
      // A row that did not reach the store leaves the old base, so its bytes count next time.
      if (update.row && (!stored || !(*stored)[*update.row])) continue;
      agent.connectionCache.insert_or_assign(*update.id, std::move(update.entry));
    }
  }
  recordRouterSightings(agent, sourceByKey);
}

void collectClashStats(Agent& agent, const Clock& clock) {
  auto snapshot = fetchConnections(agent.paths.controllerUrl);
  if (!snapshot) return;
  accountSnapshot(agent, *snapshot, clock.now());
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
