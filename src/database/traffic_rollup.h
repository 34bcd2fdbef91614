#pragma once
// The traffic roll-up's statements: the month reset, the fold of old rows into monthly totals,
// the twelve-month prune and the domain totals. When each runs is the roll-up's business.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

// How a fold or a month's reset of many rows goes: the oldest `batchRows` at a time (all at once
// when 0 or less), `pause` between two batches (none when empty; false ends the work there).
struct FoldOptions {
  std::int64_t batchRows = 10000;
  std::function<bool()> pause;
};

// The month reset, in batches: the rows stamped before `monthStart` (store text: the local start
// of `newMonth`) are added per key to the local month they were stamped in (to `endingMonth` when
// their time cannot be read) and deleted, each batch in one transaction with the reset's progress
// row; the last batch also records `newMonth` as reset. The new month's bytes, in `traffic` or
// already in its monthly rows, stay where they are. A failed batch moves nothing and ends the
// reset; a stop in a pause ends it as Stopped. Either way the next call goes on with the rows
// that are left.
enum class ResetOutcome { Done, Stopped };
Result<ResetOutcome> resetTrafficMonth(Store& store, std::string_view monthStart,
                                       std::string_view newMonth, std::string_view endingMonth,
                                       const FoldOptions& options = {});

// The month of the last reset as the store records it, nullopt when none is recorded.
Result<std::optional<std::string>> recordedResetMonth(Store& store);
// Records `yearMonth` as reset (a reset that only the marker file knew of).
Result<void> recordResetMonth(Store& store, std::string_view yearMonth);

// Folds rows older than `cutoff` (store text) into `yearMonth` and deletes them, each batch in
// one transaction; a failed batch folds and deletes nothing, and ends the fold.
Result<void> foldOldTraffic(Store& store, std::string_view cutoff, std::string_view yearMonth,
                            const FoldOptions& options = {});

// Monthly rows more than twelve months before the UTC month of `now` (store text).
Result<void> pruneOldMonths(Store& store, std::string_view now);

// The hundred busiest domains of the rows newer than `cutoff`, busiest first.
using DomainTotals = std::vector<std::pair<std::string, std::int64_t>>;
Result<DomainTotals> busiestDomains(Store& store, std::string_view cutoff);
// Writes each domain's total into domain_stats (created when missing), stamped now.
Result<void> saveDomainStats(Store& store, const DomainTotals& totals);

}  // namespace tarvo
