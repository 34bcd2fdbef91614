#pragma once
// Customer routers in the store.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "database/store.h"

namespace tarvo {

struct Router {
  std::string ID;
  std::string Name;
  TimePoint LastSeen = zeroTime();  // the zero time when never seen
  std::string LastIP;
  std::string Metadata;
  bool operator==(const Router&) const = default;
};

// Every router in the store's row order; rows that cannot be read (NULL id or name, a last_seen
// of no known form) are skipped.
Result<std::vector<Router>> getRouters(Store& store);

// Creates or replaces the router whole, seen now from `clientIp`.
Result<void> replaceRouter(Store& store, std::string_view id, std::string_view name,
                           std::string_view clientIp, std::string_view metadata);

// Notes a visit of an existing router (last_seen now, last_ip); an unknown id changes nothing.
Result<void> recordRouterVisit(Store& store, std::string_view id, std::string_view clientIp);

// Distinct router ids.
Result<std::int64_t> countRouters(Store& store);

}  // namespace tarvo
