#pragma once
// Handing the file's free pages back in small steps (SQLite's incremental vacuum), so that no
// step holds the write lock for long.
#include <cstdint>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

// Pages on the file's free-list: what a compaction can still hand back.
Result<std::int64_t> freePageCount(Store& store);

// One step: moves at most `pages` (at least 1) pages from the end of the file into free ones
// and cuts the end off, in one write transaction of its own. Answers the free pages left.
// A store without incremental auto-vacuum hands nothing back.
Result<std::int64_t> compactStep(Store& store, std::int64_t pages);

}  // namespace tarvo
