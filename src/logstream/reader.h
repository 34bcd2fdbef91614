#pragma once
// The log stream reader: follows sing-box's /logs and keeps, per connection number, the source
// address and the router name (the VLESS user) that the lines name.
#include <chrono>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/text.h"
#include "core/agent.h"

namespace tarvo {

inline constexpr std::chrono::seconds kStreamCleanupPeriod{10};
// The live endpoints and the online set show stream entries updated this recently.
inline constexpr std::chrono::seconds kLiveWindow{30};
// Stream entries stay this long after their last update (unless a line ends them), so that the
// poller, two minutes apart, can still place a connection that has gone quiet in the log.
inline constexpr std::chrono::seconds kStreamEntryLifetime{300};

// What the log stream told about one of sing-box's connection numbers.
struct ConnectionInfo {
  std::string RouterName;
  std::string SourceIP;
  TimePoint LastSeen;  // when either field was last set
};

// A stream entry that ties a source address to a router name.
struct StreamPlacement {
  std::string sourceIP;
  std::string routerName;
};

// The reader's map of connection numbers. Written by the reader and its cleanup only; readers
// (the poller, the live endpoints) copy what they need under the read side and release it, so
// the lock is never held across a query, a request or a write to a client.
class LogStreamReader {
 public:
  // Applies one log line; the type is not used.
  void processLogEntry(std::string_view type, std::string_view payload, TimePoint now);
  // Removes entries not updated within kStreamEntryLifetime.
  void cleanupOldConnections(TimePoint now);

  // A copy of the entries updated within kLiveWindow, by connection number.
  std::map<std::string, ConnectionInfo> recentConnections(TimePoint now) const;
  // Every entry that names both an address and a router and was updated after `after`.
  std::vector<StreamPlacement> placementsAfter(TimePoint after) const;
  // A copy of every entry (tests, benchmarks).
  std::map<std::string, ConnectionInfo> allConnections() const;
  std::size_t size() const;

  // Sets or clears entries directly, as lines would (tests, benchmarks).
  void setEntry(std::string number, ConnectionInfo info);
  void clear();

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, ConnectionInfo, TextHash, std::equal_to<>> connections_;
};

// One connection to the stream: no error when the body ends cleanly.
Result<void> readLogStream(Agent& agent, LogStreamReader& reader, const Clock& clock,
                           std::stop_token stop = {});

// The reader task's body: reads, and after an error logs it and waits 5 s; after a clean end
// waits 1 s. Returns on a stop request.
void runLogStreamReader(Agent& agent, LogStreamReader& reader, const Clock& clock,
                        std::stop_token stop);
// The cleanup task's body: one sweep per tick.
void runStreamCleanup(LogStreamReader& reader, const Clock& clock, Ticker& ticker,
                      std::stop_token stop);

// Logs "Starting log stream reader..." and starts the reader and its cleanup.
std::vector<std::jthread> startLogStreamReader(Agent& agent, LogStreamReader& reader,
                                               const Clock& clock);

// The active keys whose router name a recent entry carries (uuid -> true); the store's error
// when the keys cannot be read (not "nobody online").
Result<std::map<std::string, bool>> getOnlineRoutersFromStream(Agent& agent,
                                                               const LogStreamReader& reader);

}  // namespace tarvo
