#include "common/logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tarvo {
namespace {

// The logger is created once on first use and never changed afterwards.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("tarvo", std::move(sink));
    made->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *instance;
}

}  // namespace

void logLine(std::string_view text) { logger().info("{}", text); }

void flushLog() { logger().flush(); }

}  // namespace tarvo
