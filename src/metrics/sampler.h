#pragma once
// Samples CPU, memory and bandwidth from the kernel's counters. Every file is read under a root
// directory: "/" on a node, a fake tree in tests.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/system_metrics.h"

namespace tarvo {

// user, nice, system, idle, iowait of the aggregate "cpu" line.
struct CpuCounters {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
};
struct NetCounters {
  std::uint64_t rx = 0, tx = 0;
};

// The interfaces probed, in order, before falling back to the default route's.
inline constexpr std::array<const char*, 4> kProbedInterfaces = {"eth0", "ens3", "ens5", "enp0s3"};

// The text of /proc/stat: an error when its first line is not the aggregate "cpu" line with at
// least five counters (a field that is not a number counts 0).
Result<CpuCounters> parseCPUStat(std::string_view text);
// Percent of memory in use from the text of /proc/meminfo (MemTotal, MemAvailable); 0 without
// a total.
double parseMemoryUsage(std::string_view text);

// "<root>/proc/stat": an error when it cannot be read or its first line is not the aggregate
// "cpu" line with at least five counters (a field that is not a number counts 0).
Result<CpuCounters> readCPUStat(const std::filesystem::path& root);
// Percent of memory in use from "<root>/proc/meminfo" (MemTotal, MemAvailable); 0 when unreadable.
double collectMemoryUsage(const std::filesystem::path& root);
// rx_bytes and tx_bytes of "<root>/sys/class/net/<name>/statistics/".
Result<NetCounters> readNetworkStats(const std::filesystem::path& root, const std::string& name);
// The interface of the IPv4 default route in "<root>/proc/net/route", if any.
std::optional<std::string> defaultRouteInterface(const std::filesystem::path& root);

// The sampler's memory between samples: the previous CPU and interface counters and time.
class MetricsSampler {
 public:
  // Takes the start-up readings: the first sample measures from here.
  MetricsSampler(std::filesystem::path root, TimePoint start);

  // CPU, memory and bandwidth since the previous sample (or start); the caller adds the
  // connection counts. Advances the kept state.
  SystemMetrics sample(TimePoint now);

  double collectCPUUsage();
  // Received and sent Mbit/s over `interval`.
  std::pair<double, double> collectNetworkBandwidth(std::chrono::microseconds interval);

 private:
  // The first probed interface that can be read, else the default route's.
  std::optional<NetCounters> readInterface() const;

  std::filesystem::path root_;
  CpuCounters prevCPUStat_;
  NetCounters prevNetStats_;
  TimePoint lastSampleTime_;
};

}  // namespace tarvo
