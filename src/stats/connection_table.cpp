#include "stats/connection_table.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace tarvo {
namespace {

// The index holds at least twice as many slots as entries, so a probe ends soon.
std::size_t slotsFor(std::size_t entries) {
  return std::bit_ceil(std::max<std::size_t>(16, 2 * entries));
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t expected) {
  entries_.reserve(expected);
  index_.assign(slotsFor(expected), 0);
}

std::size_t ConnectionTable::slotOf(std::string_view id) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(id)&mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    if (at == 0 || entries_[at - 1].id == id) return slot;
  }
}

void ConnectionTable::growIndex(std::size_t slots) {
  index_.assign(slots, 0);
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    index_[slotOf(entries_[at].id)] = static_cast<std::uint32_t>(at + 1);
  }
}

void ConnectionTable::set(std::string_view id, std::string_view key, std::int64_t lastBytes,
                          TimePoint lastUpdate) {
  put(id, false, key, lastBytes, lastUpdate);
}

void ConnectionTable::set(const std::shared_ptr<const TextBlocks>& texts, std::string_view id,
                          std::string_view key, std::int64_t lastBytes, TimePoint lastUpdate) {
  if (std::ranges::find(heldIds_, texts) == heldIds_.end()) heldIds_.push_back(texts);
  put(id, true, key, lastBytes, lastUpdate);
}

void ConnectionTable::put(std::string_view id, bool idKept, std::string_view key,
                          std::int64_t lastBytes, TimePoint lastUpdate) {
  if (index_.size() < slotsFor(entries_.size() + 1)) growIndex(slotsFor(entries_.size() + 1));
  auto knownKey = keys_.find(key);
  if (knownKey == keys_.end()) knownKey = keys_.emplace(key).first;
  const std::size_t slot = slotOf(id);
  if (index_[slot] != 0) {
    entries_[index_[slot] - 1] = {entries_[index_[slot] - 1].id, &*knownKey, lastBytes, lastUpdate};
    return;
  }
  entries_.push_back({idKept ? id : ids_.keep(id), &*knownKey, lastBytes, lastUpdate});
  index_[slot] = static_cast<std::uint32_t>(entries_.size());
}

const ConnectionTable::Entry* ConnectionTable::find(std::string_view id) const {
  if (index_.empty()) return nullptr;
  const std::uint32_t at = index_[slotOf(id)];
  return at == 0 ? nullptr : &entries_[at - 1];
}

}  // namespace tarvo
