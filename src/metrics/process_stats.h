#pragma once
// The agent's own process as Prometheus clients usually report it (process_* families): CPU
// time, memory, descriptors and start time, read from /proc at scrape time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tarvo {

// The fields of /proc/<pid>/stat that the metrics use, in the kernel's units.
struct ProcStatFields {
  std::uint64_t userTicks = 0;    // utime
  std::uint64_t systemTicks = 0;  // stime
  std::uint64_t startTicks = 0;   // starttime, since boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

struct ProcessStats {
  double cpuSeconds = 0;        // user + system
  double startTimeSeconds = 0;  // Unix time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::optional<std::uint64_t> maxFds;  // the soft limit; none when unlimited or unknown
};

// The command name in parentheses may hold any text, so the fields are counted from its last ')'.
Result<ProcStatFields> parseProcessStat(std::string_view text);
// The "btime" line of /proc/stat: when the system booted, in Unix seconds.
Result<std::uint64_t> parseBootTime(std::string_view text);
// The soft limit of the "Max open files" line of /proc/<pid>/limits; none when "unlimited".
Result<std::optional<std::uint64_t>> parseMaxOpenFiles(std::string_view text);

// "<root>/proc/self/{stat,limits,fd}" and "<root>/proc/stat"; clock ticks and the page size from
// sysconf. The limit alone may be missing; anything else unreadable is an error.
Result<ProcessStats> readProcessStats(const std::filesystem::path& root = "/");

}  // namespace tarvo
