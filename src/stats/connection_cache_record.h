#pragma once
// The poller's connection cache as one stored record (the poll_state row): written with each
// poll's traffic rows, read back at start-up. Little-endian, versioned by its first four bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace tarvo {

class ConnectionCacheRecordWriter {
 public:
  // `id` and `uuid` must stay valid until take().
  void add(std::string_view id, std::string_view uuid, std::int64_t lastBytes,
           TimePoint lastUpdate);
  std::string take();

 private:
  std::unordered_map<std::string_view, std::uint32_t> keyIndex_;
  std::vector<std::string_view> keys_;
  std::string entries_;
  std::uint32_t count_ = 0;
};

using CachedConnectionVisitor = std::function<void(
    std::string_view id, std::string_view uuid, std::int64_t lastBytes, TimePoint lastUpdate)>;
// Hands every entry of a record to `onEntry`; a record that is cut short, of another version or
// otherwise malformed is an error (entries already handed over then belong to a bad record).
Result<void> readConnectionCacheRecord(std::string_view record,
                                       const CachedConnectionVisitor& onEntry);

}  // namespace tarvo
