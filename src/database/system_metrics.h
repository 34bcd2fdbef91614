#pragma once
// One sample of the server's load, as stored in system_metrics and answered by the API.
#include <cstdint>

#include "common/time_text.h"

namespace tarvo {

struct SystemMetrics {
  TimePoint Timestamp;
  double CPUUsage = 0;     // percent busy since the previous sample
  double MemoryUsage = 0;  // percent in use
  double RxBandwidth = 0;  // Mbit/s received over the interval
  double TxBandwidth = 0;  // Mbit/s sent
  std::int64_t ActiveConnections = 0;  // proxy connections the poller saw in the last 15 s
  std::int64_t ActiveUsers = 0;        // distinct keys among them

  bool operator==(const SystemMetrics&) const = default;
};

}  // namespace tarvo
