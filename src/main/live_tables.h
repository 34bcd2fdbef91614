#pragma once
// The two in-memory tables of live connections, shared between the log stream reader, the
// poller, the metrics sampler and the API. Each has its own read/write lock; no code holds both,
// and none holds either across a query or a write to a client.
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text.h"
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

// The live endpoints and the online set show stream entries updated this recently.
inline constexpr std::chrono::seconds kLiveWindow{30};
// Stream entries stay this long after their last update (unless a line ends them), so that the
// poller, two minutes apart, can still place a connection that has gone quiet in the log.
inline constexpr std::chrono::seconds kStreamEntryLifetime{300};

using StreamConnections = std::unordered_map<std::string, ConnectionInfo, TextHash, std::equal_to<>>;
using ConnectionCacheMap = std::unordered_map<std::string, ConnectionCache, TextHash, std::equal_to<>>;

}  // namespace tarvo
