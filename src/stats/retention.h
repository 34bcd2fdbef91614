#pragma once
// The daily traffic clean-up: rows past their retention go, and the file is compacted.
#include "common/error.h"
#include "common/time_text.h"
#include "database/store.h"

namespace tarvo {

// Traffic rows older than 6 months, then VACUUM (whose failure is only logged).
[[nodiscard]] Result<void> cleanupOldTraffic(Store& store, TimePoint now);

}  // namespace tarvo
