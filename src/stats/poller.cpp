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
#include "database/poll_state.h"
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
    if (!found) {
      // The routers this poll knows are still marked; the others wait for the next poll.
      logLine("Failed to look up the routers of the poll's keys: " + found.error().message);
      agent.counters.countFailure(FailedStep::RouterSightings);
    } else {
      looked = std::move(*found);
    }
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
  if (auto saved = saveRouterSightings(*agent.store, sightings); !saved) {
    logLine("Failed to record router sightings: " + saved.error().message);
    agent.counters.countFailure(FailedStep::RouterSightings);
  }
}

// The bytes of the rows that reached the store.
std::uint64_t storedBytes(const std::vector<TrafficRow>& rows, const std::vector<bool>& stored) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < rows.size() && i < stored.size(); ++i) {
    if (stored[i]) bytes += static_cast<std::uint64_t>(rows[i].bytes);
  }
  return bytes;
}

// A connection of the snapshot that is attributed: where it is, and the row it waits for.
constexpr std::uint32_t kNoRow = UINT32_MAX;
struct Pending {
  std::uint32_t connection;
  std::uint32_t row;  // the traffic row this entry waits for, or kNoRow
  std::string_view uuid;
};

// The time as stored: none when it is the time of the poll that stores it.
std::optional<TimePoint> storedTime(TimePoint at, std::optional<TimePoint> pollTime) {
  if (pollTime && at == *pollTime) return std::nullopt;
  return at;
}

// The changes of one poll to the stored cache, made from the poll's entries and the cache in
// memory (which is what the last stored poll left). An entry is written when its stored form
// (key, base, time) differs from the one it had, so an open connection that moved no byte costs
// nothing; the entries of connections that are gone are deleted. Both go in id order, so the
// writes walk the table's pages in turn.
class CacheChanges final : public PollStateSource {
 public:
  CacheChanges(const std::vector<PollSnapshot::Entry>& entries, const std::vector<Pending>& pending,
               const std::vector<const ConnectionTable::Entry*>& cached,
               const std::vector<bool>& stored, const ConnectionTable& cache,
               std::optional<TimePoint> lastPollTime, bool replacesAll, TimePoint now)
      : entries_(entries),
        pending_(pending),
        cached_(cached),
        stored_(stored),
        cache_(cache),
        lastPollTime_(lastPollTime),
        replacesAll_(replacesAll),
        now_(now) {
    findChanges();
  }

  TimePoint pollTime() const override { return now_; }
  bool replacesAll() const override { return replacesAll_; }

  std::size_t changedCount() const override { return written_.size(); }
  PollStateEntry changed(std::size_t at) const override {
    return *entryAfter(pending_[written_[at]]);
  }
  const std::vector<std::string_view>& gone() const override { return gone_; }

 private:
  // The places in pending_ of the entries to write, and the ids gone.
  void findChanges() {
    // Which of the cache's entries a kept entry points at, by their place in the cache.
    std::vector<bool> kept(cache_.size(), false);
    std::size_t keptCount = 0;
    for (std::uint32_t i = 0; i < pending_.size(); ++i) {
      auto after = entryAfter(pending_[i]);
      if (!after) continue;
      const ConnectionTable::Entry* old = cached_[pending_[i].connection];
      if (old != nullptr && !kept[cache_.placeOf(old)]) {
        kept[cache_.placeOf(old)] = true;
        ++keptCount;
      }
      if (replacesAll_ || old == nullptr || *old->key != after->uuid ||
          old->lastBytes != after->lastBytes ||
          storedTime(old->lastUpdate, lastPollTime_) != after->lastUpdate) {
        written_.push_back(i);
      }
    }
    auto idOf = [this](std::uint32_t i) {
      return std::string_view(entries_[pending_[i].connection].id);
    };
    std::ranges::sort(written_, {}, idOf);
    if (replacesAll_ || keptCount == cache_.size()) return;
    // Gone: the entries of the cache that no kept entry points at.
    const auto all = cache_.entries();
    for (std::size_t at = 0; at < all.size(); ++at) {
      if (!kept[at]) gone_.push_back(all[at].id);
    }
    std::ranges::sort(gone_);
  }

  // The entry that the cache holds for `item` after the poll, in its stored form: the new base
  // where its row is stored (or none was needed), else the one it had; none when it had none.
  std::optional<PollStateEntry> entryAfter(const Pending& item) const {
    const PollSnapshot::Entry& entry = entries_[item.connection];
    if (item.row == kNoRow || stored_[item.row]) {
      return PollStateEntry{entry.id, item.uuid, entry.total, std::nullopt};
    }
    if (const ConnectionTable::Entry* old = cached_[item.connection]) {
      return PollStateEntry{entry.id, *old->key, old->lastBytes, storedTime(old->lastUpdate, now_)};
    }
    return std::nullopt;
  }

  const std::vector<PollSnapshot::Entry>& entries_;
  const std::vector<Pending>& pending_;
  const std::vector<const ConnectionTable::Entry*>& cached_;
  const std::vector<bool>& stored_;
  const ConnectionTable& cache_;
  std::optional<TimePoint> lastPollTime_;
  bool replacesAll_;
  TimePoint now_;
  std::vector<std::uint32_t> written_;  // places in pending_
  std::vector<std::string_view> gone_;
};

}  // namespace

Attribution::Attribution(Agent& agent, const LogStreamReader& stream, TimePoint now)
    : agent_(agent) {
  auto entries = stream.placementsAfter(now - kStreamEntryLifetime);
  NameSet names;
  for (const auto& entry : entries) names.insert(entry.routerName);
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) {
    // Not "no key": the stream places nothing this poll. A connection that the cache or the only
    // key does not place stays out of the cache, so its whole counter counts at a later poll.
    logLine("Failed to look up the keys of the log stream's router names: " +
            keys.error().message);
    agent.counters.countFailure(FailedStep::PollAttribution);
    failed_ = true;
    return;
  }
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
    if (!only) {
      // As with the stream's look-up: the connections it would place wait for a later poll.
      logLine("Failed to look up the only active key: " + only.error().message);
      agent_.counters.countFailure(FailedStep::PollAttribution);
      failed_ = true;
    }
    onlyKey_ = only ? std::move(*only) : std::nullopt;
  }
  return *onlyKey_ ? std::string_view(**onlyKey_) : std::string_view();
}

void Attribution::forgetSources() { decltype(keyBySource_)().swap(keyBySource_); }

const std::string* Attribution::knownRouterId(std::string_view uuid) const {
  auto found = routerIdByKey_.find(uuid);
  return found == routerIdByKey_.end() ? nullptr : found->second;
}

ActiveCounts Poller::activeCounts(TimePoint after) const {
  std::unordered_set<const std::string*> users;  // a table keeps each key's text once
  ActiveCounts counts;
  // An in-memory scan: the poller's writes wait only for its length.
  std::shared_lock lock(cacheLock_);
  for (const auto& entry : cache_.entries()) {
    if (entry.lastUpdate <= after) continue;
    ++counts.connections;
    users.insert(entry.key);
  }
  counts.users = static_cast<std::int64_t>(users.size());
  return counts;
}

std::map<std::string, ConnectionCache> Poller::cacheEntries() const {
  std::map<std::string, ConnectionCache> copy;
  std::shared_lock lock(cacheLock_);
  for (const auto& entry : cache_.entries()) {
    copy.insert_or_assign(std::string(entry.id),
                          ConnectionCache{*entry.key, entry.lastBytes, entry.lastUpdate});
  }
  return copy;
}

void Poller::setCacheEntry(std::string id, ConnectionCache entry) {
  std::unique_lock lock(cacheLock_);
  cache_.set(id, entry.UUID, entry.LastBytes, entry.LastUpdate);
  storeMatches_ = false;
}

std::size_t Poller::cacheSize() const {
  std::shared_lock lock(cacheLock_);
  return cache_.size();
}

void Poller::clearCache() {
  ConnectionTable empty;
  std::unique_lock lock(cacheLock_);
  std::swap(cache_, empty);
  storeMatches_ = false;
}

Result<std::size_t> Poller::restoreCache() {
  ConnectionTable restored;
  auto pollTime = loadPollState(
      *agent_.store,
      [&restored](std::string_view id, std::string_view uuid, std::int64_t lastBytes,
                  TimePoint lastUpdate) { restored.set(id, uuid, lastBytes, lastUpdate); });
  if (!pollTime) return std::unexpected(pollTime.error());
  std::unique_lock lock(cacheLock_);
  std::swap(cache_, restored);
  lastPollTime_ = *pollTime;
  storeMatches_ = true;
  return cache_.size();
}

bool accountSnapshot(Poller& poller, const PollSnapshot& snapshot, TimePoint now) {
  Agent& agent = poller.agent_;
  const auto& entries = snapshot.entries();
  const std::size_t count = entries.size();

  // Only this task writes the cache, so the entries found here stay put until the write below;
  // nothing is copied.
  std::vector<const ConnectionTable::Entry*> cached(count, nullptr);
  {
    std::shared_lock lock(poller.cacheLock_);
    for (std::size_t i = 0; i < count; ++i) cached[i] = poller.cache_.find(entries[i].id);
  }
  Attribution attribution(agent, poller.stream_, now);

  std::vector<Pending> pending;
  std::vector<TrafficRow> rows;
  LastSources lastByKey;
  pending.reserve(count);
  rows.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    const PollSnapshot::Entry& entry = entries[i];
    const std::string_view uuid =
        attribution.determineUUID(*entry.source, cached[i] ? *cached[i]->key : std::string_view());
    if (uuid.empty()) continue;
    const std::int64_t delta =
        cached[i] ? difference(entry.total, cached[i]->lastBytes) : entry.total;
    std::uint32_t row = kNoRow;
    if (delta > 0) {
      row = static_cast<std::uint32_t>(rows.size());
      rows.push_back({uuid, *entry.domain, delta});
    }
    pending.push_back({static_cast<std::uint32_t>(i), row, uuid});
    if (!entry.source->empty()) lastByKey.insert_or_assign(uuid, LastSource{i, *entry.source});
  }
  attribution.forgetSources();  // every connection is placed: their room goes before the writes

  // The cache after this poll: every attributed connection of the snapshot, with the new base
  // where its row is stored (or none was needed), else with the entry it had. Connections not
  // in the snapshot are gone. Stored with the rows, so a restart goes on from exactly here.
  auto keeps = [&](const Pending& item, const std::vector<bool>& stored) {
    return item.row == kNoRow || stored[item.row];
  };
  auto stateAfter = [&](const std::vector<bool>& stored) {
    return std::make_unique<CacheChanges>(entries, pending, cached, stored, poller.cache_,
                                          poller.lastPollTime_, !poller.storeMatches_, now);
  };
  auto saved = saveTrafficRows(*agent.store, rows, now, stateAfter);
  if (!saved) {
    // Neither the rows nor the cache moved: the next poll counts these bytes.
    logLine("Failed to store traffic: " + saved.error().message);
    agent.counters.countFailure(FailedStep::PollStore);
    return false;
  }
  const std::vector<bool>* stored = &saved->stored;
  agent.counters.polledTrafficBytes.add(storedBytes(rows, *stored));
  const auto refused = std::ranges::count(*stored, false);
  if (refused > 0) {
    logf("Traffic rows not stored, counted at the next poll: {} (first error: {})", refused,
         saved->firstError);
    agent.counters.countFailure(FailedStep::PollRow, static_cast<std::uint64_t>(refused));
  }
  poller.lastPollTime_ = now;
  poller.storeMatches_ = true;
  // The rows are stored; their room goes before the new cache takes its own.
  std::vector<TrafficRow>().swap(rows);
  {
    ConnectionTable after(pending.size());
    for (const auto& item : pending) {
      const PollSnapshot::Entry& entry = entries[item.connection];
      if (keeps(item, *stored)) {
        after.set(snapshot.idTexts(), entry.id, item.uuid, entry.total, now);
      } else if (const ConnectionTable::Entry* old = cached[item.connection];
                 old != nullptr && after.find(entry.id) == nullptr) {
        // A row that did not reach the store leaves the old base, so its bytes count next time.
        after.set(snapshot.idTexts(), entry.id, *old->key, old->lastBytes, old->lastUpdate);
      }
    }
    std::unique_lock lock(poller.cacheLock_);
    std::swap(poller.cache_, after);
  }  // the old cache goes here, outside the lock; nothing points into it any more
  recordRouterSightings(agent, attribution, lastByKey);
  return refused == 0 && !attribution.failed();
}

bool accountSnapshot(Poller& poller, const ClashConnections& snapshot, TimePoint now) {
  PollSnapshot compact;
  for (const auto& connection : snapshot.Connections) compact.add(connection);
  return accountSnapshot(poller, compact, now);
}

void collectClashStats(Poller& poller, const Clock& clock) {
  Agent& agent = poller.agent();
  {
    ScopedDuration timed(agent.counters.pollDuration);
    ScopedLatency latency(agent.operatorMetrics, &OperatorMetrics::observePoll);
    PollSnapshot snapshot;
    // About as many connections as last time: the attributed ones and some more.
    const std::size_t expected = poller.cacheSize();
    snapshot.reserve(expected + expected / 8);
    auto fetched = visitConnections(agent.paths.controllerUrl,
                                    [&snapshot](const ClashConnection& c) { snapshot.add(c); });
    if (!fetched) {
      agent.counters.pollFailures.add();
      return;
    }
    agent.counters.countPoll(snapshot.entries().size());
    const TimePoint now = clock.now();
    // A success only once the poll's bytes are stored: a fetched snapshot alone bills nothing.
    if (accountSnapshot(poller, snapshot, now)) agent.operatorMetrics.pollSucceeded(now);
  }
  // A large snapshot leaves many freed blocks between the cache's; give their pages back
  // instead of carrying them until the next poll.
  malloc_trim(0);
}

void runStatsCollector(Poller& poller, const Clock& clock, Ticker& ticker, std::stop_token stop) {
  while (ticker.wait(stop)) {
    collectClashStats(poller, clock);
    const TimePoint now = clock.now();
    if (localMinute(now) % 5 == 0) aggregateStats(poller.agent(), now, stop);
  }
}

std::jthread startStatsCollector(Poller& poller, const Clock& clock) {
  logLine("Starting stats collector...");
  if (auto restored = poller.restoreCache(); !restored) {
    logLine("Failed to restore the connection cache: " + restored.error().message);
  }
  return std::jthread([&poller, &clock](std::stop_token stop) {
    PeriodicTicker ticker(clock, kPollPeriod);
    runStatsCollector(poller, clock, ticker, stop);
  });
}

}  // namespace tarvo
