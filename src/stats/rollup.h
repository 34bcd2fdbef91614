#pragma once
// The traffic roll-up: the month reset, the fold of week-old rows into monthly totals, the
// twelve-month prune and the domain totals.
#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time_text.h"
#include "core/agent.h"

namespace tarvo {

inline constexpr std::chrono::days kFoldAge{7};

// One roll-up at `now`; failures are not reported (each step runs on its own).
void aggregateStats(Agent& agent, TimePoint now);

// The month reset, when neither the marker file nor the store says `yearMonth` is done: the
// remaining traffic rows are folded into the month before, `traffic` is emptied, monthly rows of
// `yearMonth` are removed, and both records of the reset are written. True when it ran.
bool resetMonthIfDue(Agent& agent, const std::string& yearMonth);

// Folds rows older than `cutoff` (store text) into `yearMonth` and deletes them, in one
// transaction; a failed fold deletes nothing.
Result<void> foldOldTraffic(Store& store, const std::string& cutoff, const std::string& yearMonth);

// The month of the last reset as the store records it, nullopt when none is recorded.
Result<std::optional<std::string>> recordedResetMonth(Store& store);

// Top 100 domains of the rows newer than `cutoff` into domain_stats.
void updateDomainStats(Store& store, const std::string& cutoff);

}  // namespace tarvo
