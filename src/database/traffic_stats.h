#pragma once
// The statistics' reads. Each answers what a plain query over the raw `traffic` rows answers, but
// from the running totals (traffic_summary.h): windows of seven days and more are the totals less
// the few rows older than the window's start; shorter windows add up hours and read only the raw
// rows of the hour the window starts in. Windows hold the rows stamped after `since` (store text).
// Where a plain ranking leaves the order of equal totals open, these put the smaller key or
// domain first.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/store.h"
#include "database/traffic_ranking.h"

namespace tarvo {

// Fails with ErrorKind::Unavailable while the totals are not built (a failed migration).
Result<void> requireTrafficTotals(Store& store);

struct DomainUsage {
  std::string domain;
  std::int64_t bytes = 0;
  std::int64_t requests = 0;  // observations, one for each unmerged row
  std::string lastSeen;       // the newest row's time text
};
// One key's traffic per domain in the window, most bytes first. `letteredOnly` leaves out the
// empty domain and domains without an ASCII letter (bare IPv4 addresses).
Result<std::vector<DomainUsage>> keyDomainsSince(Store& store, std::string_view uuid,
                                                 std::string_view since, bool letteredOnly);

// One key over all its rows: bytes and the newest row's time ("" when it has none).
struct KeyTotal {
  std::int64_t bytes = 0;
  std::string lastSeen;
};
Result<KeyTotal> keyTotal(Store& store, std::string_view uuid);
// A key's `limit` domains with the most bytes over all its rows, most first.
Result<std::vector<std::pair<std::string, std::int64_t>>> keyTopDomains(Store& store,
                                                                        std::string_view uuid,
                                                                        std::int64_t limit);

// A key's monthly row for `yearMonth`, and the sum of every key's: 0 when there is none or it is
// not a whole number.
Result<std::int64_t> monthlyBytes(Store& store, std::string_view uuid, std::string_view yearMonth);
Result<std::int64_t> monthBytes(Store& store, std::string_view yearMonth);

// The bytes of every row (the empty key included).
Result<std::int64_t> allTrafficBytes(Store& store);
// How many keys have bytes in `yearMonth`'s monthly rows or a row (the empty key left out).
Result<std::int64_t> keysWithTraffic(Store& store, std::string_view yearMonth);
// Each key's monthly row for `yearMonth` plus its rows (the empty key left out), in key order.
Result<std::vector<std::pair<std::string, std::int64_t>>> monthTotals(Store& store,
                                                                      std::string_view yearMonth);

// The `limit` domains with the most bytes in the window, most first.
Result<std::vector<std::pair<std::string, std::int64_t>>> busiestDomainsSince(
    Store& store, std::string_view since, std::int64_t limit);

}  // namespace tarvo
