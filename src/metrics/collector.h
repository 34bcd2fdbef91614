#pragma once
// The metrics collector: one task with five timers (samples every 10 s, the 5-minute and hourly
// roll-ups, metrics pruning every hour, traffic pruning every day).
#include <filesystem>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "core/agent.h"
#include "stats/poller.h"

namespace tarvo {

// Connections the poller saw within the 15 s before `now`, and the distinct keys among them.
ActiveCounts collectActiveConnections(const Poller& poller, TimePoint now);

// The task's body until `stop`; the kernel's files are read under `root`.
void runMetricsCollector(Agent& agent, const Poller& poller, const Clock& clock,
                         const std::filesystem::path& root, std::stop_token stop);
// Logs "Starting system metrics collector..." and starts the task on the real /proc and /sys.
std::jthread startMetricsCollector(Agent& agent, const Poller& poller, const Clock& clock);

}  // namespace tarvo
