#pragma once
// The log stream reader: follows sing-box's /logs and keeps, per connection number, the source
// address and the router name (the VLESS user) that the lines name.
#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "main/agent.h"

namespace tarvo {

inline constexpr std::chrono::seconds kStreamCleanupPeriod{10};

// Applies one log line to streamConnections; the type is not used.
void processLogEntry(Agent& agent, std::string_view type, std::string_view payload,
                     TimePoint now);

// One connection to the stream: no error when the body ends cleanly.
Result<void> readLogStream(Agent& agent, const Clock& clock, std::stop_token stop = {});

// Removes entries not updated within kStreamEntryLifetime.
void cleanupOldConnections(Agent& agent, TimePoint now);

// The reader task's body: reads, and after an error logs it and waits 5 s; after a clean end
// waits 1 s. Returns on a stop request.
void runLogStreamReader(Agent& agent, const Clock& clock, std::stop_token stop);
// The cleanup task's body: one sweep per tick.
void runStreamCleanup(Agent& agent, const Clock& clock, Ticker& ticker, std::stop_token stop);

// Logs "Starting log stream reader..." and starts the reader and its cleanup as agent tasks.
void startLogStreamReader(Agent& agent, const Clock& clock);

// A copy of the entries updated within kLiveWindow, by connection number.
std::map<std::string, ConnectionInfo> recentStreamConnections(Agent& agent, TimePoint now);

// The active keys whose router name a recent entry carries (uuid -> true).
std::map<std::string, bool> getOnlineRoutersFromStream(Agent& agent);

}  // namespace tarvo
