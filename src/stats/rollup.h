#pragma once
// The traffic roll-up: the month reset, the fold of week-old rows into monthly totals, the
// twelve-month prune and the domain totals.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/time_text.h"
#include "core/agent.h"

namespace tarvo {

inline constexpr std::chrono::days kFoldAge{7};
// Between two batches of a fold's backlog: longer than SQLite's longest gap between busy retries.
inline constexpr std::chrono::milliseconds kFoldPause{150};

// The most a roll-up's batched work (a month's reset, a fold's backlog) takes on the poller's
// clock before it leaves the rest to the next roll-up: the poll after it keeps its time, so no
// connection's last bytes are missed for a long roll-up.
inline constexpr std::chrono::seconds kRollupBudget{60};

// One roll-up at `now`. Each step runs whatever the one before gave; a failed step is logged
// and counted. A stop, or the end of `budget`, ends a long fold or month's reset between two of
// its batches; the next roll-up goes on from there.
void aggregateStats(Agent& agent, TimePoint now, std::stop_token stop = {},
                    std::chrono::milliseconds budget = kRollupBudget);

// The month reset, when neither the marker file nor the store says the local month of `now` is
// done: the rows stamped before the month began are folded into the month they belong to and
// removed (the new month's bytes stay), in batches with kFoldPause between them; the last batch
// records the reset in the store, and the marker is written once that has committed.
// A failed reset, or one that `stop` ended between batches (Unfinished), is taken up again by the
// next roll-up where it stopped.
enum class MonthReset { NotDue, Done, Unfinished, Failed };
// `pause` runs between two batches; false ends the reset there (default: kFoldPause, or `stop`).
MonthReset resetMonthIfDue(Agent& agent, TimePoint now, std::stop_token stop = {},
                           std::function<bool()> pause = {});

}  // namespace tarvo
