#pragma once
// The key rankings of the statistics: keys by bytes in a window, from the running totals
// (traffic_summary.h). They answer what the plain ranking over the raw `traffic` rows answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

// Keys ranked by bytes in the window, joined with `users` and their router's name. All keys
// without a `users` row form one group that takes its place in the ranking but is not listed, so
// fewer than `limit` may come back. Among equal totals the keyless group comes first, then the
// smaller key.
struct RankedKey {
  std::string uuid;
  std::string routerName;  // "" when the key has no router
  std::int64_t bytes = 0;
};
struct KeyRanking {
  std::vector<RankedKey> keys;
  std::int64_t totalBytes = 0;  // every row of the window
};
// Both readings give the same answer; which is cheaper depends on the window: the hours of a
// short one, or the totals less the rows before a window that reaches back to the oldest rows.
enum class WindowReading { RecentHours, AllButOldest };
// The window holds the rows stamped after `since` (store text).
Result<KeyRanking> rankKeysSince(Store& store, std::string_view since, std::int64_t limit,
                                 WindowReading reading);

}  // namespace tarvo
