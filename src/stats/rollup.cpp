#include "stats/rollup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/file_io.h"
#include "common/logging.h"
#include "database/traffic_rollup.h"

namespace tarvo {
namespace {

enum class Marker { Present, Absent, Unknown };

Marker markerState(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return Marker::Present;
  return errno == ENOENT ? Marker::Absent : Marker::Unknown;
}

Result<void> writeMarker(const std::string& path, const std::string& yearMonth) {
  std::error_code ignored;  // a missing directory shows in the write's own error
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return replaceFileAtomically(path, yearMonth, 0644);
}

// Logs and counts a failed step of the roll-up; the next step runs all the same.
void reportFailure(Agent& agent, std::string_view step, const Result<void>& result) {
  if (result) return;
  logf("Traffic roll-up: {} failed: {}", step, result.error().message);
  agent.counters.countFailure(FailedStep::TrafficRollup);
}

}  // namespace

MonthReset resetMonthIfDue(Agent& agent, TimePoint now, std::stop_token stop,
                           std::function<bool()> pause) {
  const std::string yearMonth = localYearMonth(now);
  const std::string markerPath = agent.paths.resetMarkerPrefix + yearMonth;
  const Marker marker = markerState(markerPath);
  auto recorded = recordedResetMonth(*agent.store);
  // A record of a later month means the clock went back: that month's reset has run too.
  const bool storeDone = recorded && *recorded && **recorded >= yearMonth;
  if (marker == Marker::Present && recorded && !storeDone) {
    // Reset by an agent that kept only the marker: remember it past the next reboot.
    reportFailure(agent, "recording the month's reset", recordResetMonth(*agent.store, yearMonth));
  }
  // A marker that cannot be looked at counts as done: a reset at the wrong time moves rows to the
  // wrong month, a missed one only waits. A store that cannot say whether the month was reset
  // fails the reset, so the fold waits too: folded before the reset, the ended month's rows
  // would count in this month.
  if (marker != Marker::Absent || storeDone) return MonthReset::NotDue;
  if (!recorded) {
    logf("Traffic reset for new month {} failed: {}", yearMonth, recorded.error().message);
    agent.counters.countFailure(FailedStep::TrafficRollup);
    return MonthReset::Failed;
  }

  // In batches with the fold's pause: the ended month's rows are many on a busy node.
  if (!pause) pause = [&] { return agent.clock->sleepFor(kFoldPause, stop); };
  const FoldOptions batches{.pause = std::move(pause)};
  auto reset = resetTrafficMonth(*agent.store, toStoreText(localMonthStart(now)), yearMonth,
                                 previousYearMonth(yearMonth), batches);
  if (!reset) {
    // The batches before moved for good; nothing says the month is done: the next roll-up goes on.
    logf("Traffic reset for new month {} failed: {}", yearMonth, reset.error().message);
    agent.counters.countFailure(FailedStep::TrafficRollup);
    return MonthReset::Failed;
  }
  if (*reset == ResetOutcome::Stopped) return MonthReset::Unfinished;
  // The store's record is the one that counts; the marker only spares older agents a reset.
  if (auto written = writeMarker(markerPath, yearMonth); !written) {
    logf("Failed to write the month's reset marker {}: {}", markerPath, written.error().message);
  }
  logLine("Traffic reset for new month: " + yearMonth);
  return MonthReset::Done;
}

void aggregateStats(Agent& agent, TimePoint now, std::stop_token stop,
                    std::chrono::milliseconds budget) {
  const std::string yearMonth = localYearMonth(now);
  // Between two batches: the pause, unless the roll-up has had its time.
  const TimePoint started = agent.clock->now();
  const auto pause = [&] {
    return agent.clock->now() - started < budget && agent.clock->sleepFor(kFoldPause, stop);
  };
  const MonthReset reset = resetMonthIfDue(agent, now, stop, pause);
  const std::string cutoff = toStoreText(now - kFoldAge);
  // Until the month's reset has moved the ended month's rows, a fold would count them in this
  // month: it waits for the reset.
  if (reset == MonthReset::NotDue || reset == MonthReset::Done) {
    // Ten minutes of rows are one batch; a backlog pauses between batches as the daily clean-up
    // does, long enough for a writer's busy wait to find the store free.
    const FoldOptions fold{.pause = pause};
    reportFailure(agent, "fold", foldOldTraffic(*agent.store, cutoff, yearMonth, fold));
  }
  reportFailure(agent, "monthly prune", pruneOldMonths(*agent.store, toStoreText(now)));
  auto domains = busiestDomains(*agent.store, cutoff);
  if (!domains) {
    reportFailure(agent, "domain totals", std::unexpected(domains.error()));
    return;
  }
  reportFailure(agent, "domain totals", saveDomainStats(*agent.store, *domains));
}

}  // namespace tarvo
