#pragma once
// The poller's connection cache as one record: the form in which earlier versions stored it in
// the poll_state row. Read once, when a store that still holds such a record is opened, and
// converted into rows. Little-endian, versioned by its first four bytes: the keys once, then per
// connection its id, its key's place, its base and when it was set.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace tarvo {

using CachedConnectionVisitor = std::function<void(
    std::string_view id, std::string_view uuid, std::int64_t lastBytes, TimePoint lastUpdate)>;
// Hands every entry of the cache to the visitor given; called twice (sizing, then writing), it
// must give the same entries both times, and their texts must stay valid meanwhile.
using CachedConnections = std::function<void(const CachedConnectionVisitor&)>;

// The record of `entries`, made as it is written: a pass to learn the keys and the size, a pass
// to write, so it is never held whole.
class ConnectionCacheRecord {
 public:
  explicit ConnectionCacheRecord(CachedConnections entries);
  std::size_t size() const { return size_; }
  void write(const std::function<void(std::string_view)>& sink) const;

 private:
  CachedConnections entries_;
  std::unordered_map<std::string_view, std::uint32_t> keyIndex_;
  std::vector<std::string_view> keys_;
  std::uint32_t count_ = 0;
  std::size_t size_ = 0;
};

// The whole record as text (tests, and stores made as earlier versions made them).
std::string connectionCacheRecordText(const CachedConnections& entries);

// Hands every entry of a record to `onEntry`; a record that is cut short, of another version or
// otherwise malformed is an error (entries already handed over then belong to a bad record).
Result<void> readConnectionCacheRecord(std::string_view record,
                                       const CachedConnectionVisitor& onEntry);

}  // namespace tarvo
