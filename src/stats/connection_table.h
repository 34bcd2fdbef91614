#pragma once
// The poller's connection cache in memory: per connection id, the key it was last attributed
// to, its base and when that base was set. Each poll makes a new one from its snapshot, so it
// is laid out for size rather than for change: the entries in one array, their ids in shared
// blocks, each key's text once, and an open-addressed index of the entries' places. About 100
// bytes a connection, where a map of texts took over 200.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "database/key_lookup.h"
#include "stats/text_blocks.h"

namespace tarvo {

class ConnectionTable {
 public:
  struct Entry {
    std::string_view id;
    const std::string* key;  // kept once per table, however many connections name it
    std::int64_t lastBytes;
    TimePoint lastUpdate;
  };

  ConnectionTable() = default;
  // Room for `expected` entries without growing.
  explicit ConnectionTable(std::size_t expected);
  ConnectionTable(ConnectionTable&&) = default;
  ConnectionTable& operator=(ConnectionTable&&) = default;

  // Adds the entry of `id`, or replaces the one it has.
  void set(std::string_view id, std::string_view key, std::int64_t lastBytes, TimePoint lastUpdate);
  // The same for an id that lies in `texts`: the table keeps those texts instead of a copy of
  // the id (a poll's new cache keeps its snapshot's ids).
  void set(const std::shared_ptr<const TextBlocks>& texts, std::string_view id,
           std::string_view key, std::int64_t lastBytes, TimePoint lastUpdate);
  // The entry of `id`, or nullptr. It stays put until the next set() or the table's end.
  const Entry* find(std::string_view id) const;

  std::size_t size() const { return entries_.size(); }
  std::span<const Entry> entries() const { return entries_; }
  // The place in entries() of an entry this table returned.
  std::size_t placeOf(const Entry* entry) const {
    return static_cast<std::size_t>(entry - entries_.data());
  }

 private:
  // The slot that holds `id`'s place, or the empty slot where it would go.
  std::size_t slotOf(std::string_view id) const;
  void growIndex(std::size_t slots);
  void put(std::string_view id, bool idKept, std::string_view key, std::int64_t lastBytes,
           TimePoint lastUpdate);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // a place in entries_ plus one; 0 for an empty slot
  TextBlocks ids_;
  std::vector<std::shared_ptr<const TextBlocks>> heldIds_;  // others' texts that ids lie in
  NameSet keys_;
};

}  // namespace tarvo
