// The accounting of one decoded snapshot: its traffic rows and the cache after it, stored
// together, then the cache in memory and the routers seen.
#include "stats/poller.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/logging.h"
#include "database/traffic.h"
#include "stats/attribution.h"
#include "stats/cache_changes.h"
#include "stats/router_sightings.h"

namespace tarvo {
namespace {

std::int64_t difference(std::int64_t total, std::int64_t last) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) -
                                   static_cast<std::uint64_t>(last));
}

// The bytes of the rows that reached the store.
std::uint64_t storedBytes(const std::vector<TrafficRow>& rows, const std::vector<bool>& stored) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < rows.size() && i < stored.size(); ++i) {
    if (stored[i]) bytes += static_cast<std::uint64_t>(rows[i].bytes);
  }
  return bytes;
}

}  // namespace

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

}  // namespace tarvo
