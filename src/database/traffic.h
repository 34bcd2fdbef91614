#pragma once
// Traffic rows and the domain ranking over the last seven days.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

// One traffic row; its timestamp is the database's current UTC time. Nothing is validated.
Result<void> saveTrafficStats(Store& store, std::string_view uuid, std::string_view domain,
                              std::int64_t bytes);

// The `limit` domains with the most bytes in the last seven days, as domain -> total.
Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit);

}  // namespace tarvo
