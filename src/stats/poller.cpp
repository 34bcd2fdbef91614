#include "stats/poller.h"

#include <malloc.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/logging.h"
#include "database/poll_state.h"
#include "stats/rollup.h"

namespace tarvo {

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
