/*
 * Writes and reads a binary record in which a key's text is stored once and the entries refer to
 * it by place. The constructor walks the entries to number the keys and add up the size; write()
 * walks them again and hands the bytes to a sink in pieces; the reader goes through a record from
 * front to back and stops at the first thing that does not fit. Numbers go in and out as raw
 * memory copies.
 */
#include "database/connection_cache_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarvo {
namespace {

constexpr std::string_view kMagic = "TCC1";

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void putText(std::string& out, std::string_view text) {
  // Connection ids and keys are short; a longer text is cut rather than written unreadable.
  const auto size = static_cast<std::uint16_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::uint16_t>::max()));
  // The length goes first, in two bytes; getText() and textSize() count on that.
  put(out, size);
  out.append(text.substr(0, size));
}

// Reads from the front of a record, refusing to run past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    // Numbers sit at any offset in the record, so they are copied out rather than read through a
    // cast pointer, which could be misaligned.
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool getText(std::string_view& text) {
    std::uint16_t size = 0;
    if (!get(size) || rest_.size() < size) return false;
    // A view into the record, not a copy: it is valid only while the record's bytes are.
    text = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  bool take(std::string_view prefix) {
    if (!rest_.starts_with(prefix)) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

// Texts are cut at 65,535 bytes; ids and keys are far shorter.
std::size_t textSize(std::string_view text) {
  return sizeof(std::uint16_t) +
         std::min<std::size_t>(text.size(), std::numeric_limits<std::uint16_t>::max());
}

constexpr std::size_t kEntryFixed = sizeof(std::uint32_t) + 2 * sizeof(std::int64_t);

ConnectionCacheRecord::ConnectionCacheRecord(CachedConnections entries)
    : entries_(std::move(entries)) {
  // Magic, key count and entry count take 4 bytes each, so an empty cache gives 12. One entry with
  // a 3-byte id and a 5-byte key adds 7 for the key, 5 for the id and 20 fixed: 44.
  std::size_t size = kMagic.size() + 2 * sizeof(std::uint32_t);
  entries_([&](std::string_view id, std::string_view uuid, std::int64_t, TimePoint) {
    // A new key gets the next place and a known one keeps its own: keys a, b, a get places 0, 1,
    // 0.
    auto [at, added] = keyIndex_.try_emplace(uuid, static_cast<std::uint32_t>(keys_.size()));
    if (added) {
      keys_.push_back(uuid);
      size += textSize(uuid);
    }
    size += textSize(id) + kEntryFixed;
    ++count_;
  });
  size_ = size;
}

void ConnectionCacheRecord::write(const std::function<void(std::string_view)>& sink) const {
  std::string piece(kMagic);
  put(piece, static_cast<std::uint32_t>(keys_.size()));
  for (std::string_view key : keys_) putText(piece, key);
  put(piece, count_);
  sink(piece);
  constexpr std::size_t kPiece = 16 * 1024;
  piece.clear();
  entries_([&](std::string_view id, std::string_view uuid, std::int64_t lastBytes,
               TimePoint lastUpdate) {
    putText(piece, id);
    // at() throws for a key that the constructor's pass did not see.
    put(piece, keyIndex_.at(uuid));
    put(piece, lastBytes);
    put(piece, static_cast<std::int64_t>(lastUpdate.time_since_epoch().count()));
    if (piece.size() >= kPiece) {
      sink(piece);
      piece.clear();
    }
  });
  if (!piece.empty()) sink(piece);
}

std::string connectionCacheRecordText(const CachedConnections& entries) {
  ConnectionCacheRecord record(entries);
  std::string text;
  text.reserve(record.size());
  record.write([&text](std::string_view piece) { text.append(piece); });
  return text;
}

Result<void> readConnectionCacheRecord(std::string_view record,
                                       const CachedConnectionVisitor& onEntry) {
  Reader reader(record);
  auto malformed = [] { return fail("malformed connection cache record", ErrorKind::Invalid); };
  if (!reader.take(kMagic)) return malformed();
  std::uint32_t keyCount = 0;
  if (!reader.get(keyCount)) return malformed();
  std::vector<std::string_view> keys;
  // Nothing is reserved from keyCount: a count larger than the record holds ends at the first key
  // that cannot be read.
  for (std::uint32_t i = 0; i < keyCount; ++i) {
    std::string_view key;
    if (!reader.getText(key)) return malformed();
    keys.push_back(key);
  }
  std::uint32_t count = 0;
  if (!reader.get(count)) return malformed();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view id;
    std::uint32_t key = 0;
    std::int64_t lastBytes = 0;
    std::int64_t lastUpdate = 0;
    // The place is checked before it indexes keys below: with two keys, place 2 is malformed.
    if (!reader.getText(id) || !reader.get(key) || !reader.get(lastBytes) ||
        !reader.get(lastUpdate) || key >= keys.size()) {
      return malformed();
    }
    onEntry(id, keys[key], lastBytes, TimePoint(TimePoint::duration(lastUpdate)));
  }
  if (!reader.done()) return malformed();
  return {};
}

}  // namespace tarvo
