#pragma once
// The metrics collector: one task with five timers (samples every 10 s, the 5-minute and hourly
// roll-ups, metrics pruning every hour, traffic pruning every day).
#include <filesystem>
#include <stop_token>

#include "common/clock.h"
#include "main/agent.h"

namespace tarvo {

struct ActiveCounts {
  std::int64_t connections = 0;
  std::int64_t users = 0;
};
// Connections the poller saw within the 15 s before `now`, and the distinct keys among them.
ActiveCounts collectActiveConnections(Agent& agent, TimePoint now);

// The task's body until `stop`; the kernel's files are read under `root`.
void runMetricsCollector(Agent& agent, const Clock& clock, const std::filesystem::path& root,
                         std::stop_token stop);
// Logs "Starting system metrics collector..." and starts the task (into agent.tasks) on the real
// /proc and /sys.
void startMetricsCollector(Agent& agent, const Clock& clock);

}  // namespace tarvo
