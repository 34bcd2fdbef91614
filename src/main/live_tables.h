#pragma once
// The two in-memory tables of live connections, shared between the log stream reader, the
// poller, the metrics sampler and the API. Each has its own read/write lock; no code holds both,
// and none holds either across a query or a write to a client.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time_text.h"

namespace tarvo {

// What the log stream told about one of sing-box's connection numbers.
struct ConnectionInfo {
  std::string RouterName;
  std::string SourceIP;
  TimePoint LastSeen;  // when either field was last set
};

// The poller's memory of one connection of the /connections snapshot.
struct ConnectionCache {
  std::string UUID;            // the key the connection was last attributed to
  std::int64_t LastBytes = 0;  // upload + download at the last poll that attributed it
  TimePoint LastUpdate;
};

// Lets the maps find a std::string key from a string_view without building one.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using StreamConnections = std::unordered_map<std::string, ConnectionInfo, TextHash, std::equal_to<>>;
using ConnectionCacheMap = std::unordered_map<std::string, ConnectionCache, TextHash, std::equal_to<>>;

}  // namespace tarvo
