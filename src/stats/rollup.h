#pragma once
// The traffic roll-up: the month reset, the fold of week-old rows into monthly totals, the
// twelve-month prune and the domain totals.
#include <chrono>
#include <stop_token>
#include <string>

#include "common/time_text.h"
#include "core/agent.h"

namespace tarvo {

inline constexpr std::chrono::days kFoldAge{7};
// Between two batches of a fold's backlog: longer than SQLite's longest gap between busy retries.
inline constexpr std::chrono::milliseconds kFoldPause{150};

// One roll-up at `now`. Each step runs whatever the one before gave; a failed step is logged
// and counted. A stop ends a long fold or month's reset between two of its batches.
void aggregateStats(Agent& agent, TimePoint now, std::stop_token stop = {});

// The month reset, when neither the marker file nor the store says the local month of `now` is
// done: the rows stamped before the month began are folded into the month they belong to and
// removed (the new month's bytes stay), in batches with kFoldPause between them; the last batch
// records the reset in the store, and the marker is written once that has committed.
// A failed reset, or one that `stop` ended between batches (Unfinished), is taken up again by the
// next roll-up where it stopped.
enum class MonthReset { NotDue, Done, Unfinished, Failed };
MonthReset resetMonthIfDue(Agent& agent, TimePoint now, std::stop_token stop = {});

}  // namespace tarvo
