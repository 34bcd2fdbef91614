#pragma once
// The poller's connection cache as one stored record (the poll_state row): written with each
// poll's traffic rows, read back at start-up. Little-endian, versioned by its first four bytes:
// the keys once, then per connection its id, its key's place, its base and when it was set.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "database/traffic.h"

namespace tarvo {

using CachedConnectionVisitor = std::function<void(
    std::string_view id, std::string_view uuid, std::int64_t lastBytes, TimePoint lastUpdate)>;
// Hands every entry of the cache to the visitor given; called twice (sizing, then writing), it
// must give the same entries both times, and their texts must stay valid meanwhile.
using CachedConnections = std::function<void(const CachedConnectionVisitor&)>;

// The record of `entries`, made as it is written: a pass to learn the keys and the size, a pass
// to write, so it is never held whole.
class ConnectionCacheRecord : public PollStateSource {
 public:
  explicit ConnectionCacheRecord(CachedConnections entries);
  std::size_t size() const override { return size_; }
  void write(const std::function<void(std::string_view)>& sink) const override;

 private:
  CachedConnections entries_;
  std::unordered_map<std::string_view, std::uint32_t> keyIndex_;
  std::vector<std::string_view> keys_;
  std::uint32_t count_ = 0;
  std::size_t size_ = 0;
};

// The whole record as text (tests).
std::string connectionCacheRecordText(const CachedConnections& entries);

// Hands every entry of a record to `onEntry`; a record that is cut short, of another version or
// otherwise malformed is an error (entries already handed over then belong to a bad record).
Result<void> readConnectionCacheRecord(std::string_view record,
                                       const CachedConnectionVisitor& onEntry);

}  // namespace tarvo
