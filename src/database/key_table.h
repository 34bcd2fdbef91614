#pragma once
// A value per key text, for adding up many rows per key in memory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// A value per key text: an open-addressing table over one block of key text, for adding up many
// rows per key (a statistics window). A node-based map spends most of a row's time reaching its
// nodes; here a look-up reads one slot and, on a match, the key. Keys are never removed.
template <typename Value>
class KeyTable {
 public:
  // `slots`: a power of two; the table doubles when half of them are taken. The default holds a
  // busy node's keys (10,000 and more) without growing.
  explicit KeyTable(std::size_t slots = 32768) : slots_(slots) {}

  std::size_t size() const { return entries_.size(); }

  Value* find(std::string_view key) {
    const Slot& slot = slots_[place(key, hashOf(key))];
    return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].value;
  }
  Value& at(std::string_view key) {
    const std::uint64_t hash = hashOf(key);
    Slot* slot = &slots_[place(key, hash)];
    if (slot->entry != 0) return entries_[slot->entry - 1].value;
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      grow();
      slot = &slots_[place(key, hash)];
    }
    entries_.push_back({hash, text_.size(), key.size(), {}});
    text_.append(key);
    slot->hash = hash;
    slot->entry = static_cast<std::uint32_t>(entries_.size());
    return entries_.back().value;
  }
  // Calls `visit(key, value)` for every key, in no particular order.
  template <typename Visit>
  void forEach(Visit&& visit) {
    for (Entry& entry : entries_) visit(keyOf(entry), entry.value);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;  // 1 + its place in entries_; 0: empty
  };
  struct Entry {
    std::uint64_t hash;
    std::size_t offset, size;  // the key in text_
    Value value;
  };

  static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::string_view keyOf(const Entry& entry) const {
    return std::string_view(text_).substr(entry.offset, entry.size);
  }
  // The key's slot, or the empty slot where it would go.
  std::size_t place(std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return i;
      if (slot.hash == hash && keyOf(entries_[slot.entry - 1]) == key) return i;
    }
  }
  void grow() {
    std::vector<Slot> larger(slots_.size() * 2);
    const std::size_t mask = larger.size() - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = entries_[e].hash & mask;
      while (larger[i].entry != 0) i = (i + 1) & mask;
      larger[i] = {entries_[e].hash, static_cast<std::uint32_t>(e + 1)};
    }
    slots_ = std::move(larger);
  }

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::string text_;
};

}  // namespace tarvo
