#include "stats/cache_changes.h"

#include <algorithm>

namespace tarvo {
namespace {

// The time as stored: none when it is the time of the poll that stores it.
std::optional<TimePoint> storedTime(TimePoint at, std::optional<TimePoint> pollTime) {
  if (pollTime && at == *pollTime) return std::nullopt;
  return at;
}

}  // namespace

void CacheChanges::findChanges() {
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

std::optional<PollStateEntry> CacheChanges::entryAfter(const Pending& item) const {
  const PollSnapshot::Entry& entry = entries_[item.connection];
  if (item.row == kNoRow || stored_[item.row]) {
    return PollStateEntry{entry.id, item.uuid, entry.total, std::nullopt};
  }
  if (const ConnectionTable::Entry* old = cached_[item.connection]) {
    return PollStateEntry{entry.id, *old->key, old->lastBytes, storedTime(old->lastUpdate, now_)};
  }
  return std::nullopt;
}

}  // namespace tarvo
