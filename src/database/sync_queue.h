#pragma once
// The outgoing event queue for the panel.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/store.h"

namespace tarvo {

struct SyncItem {
  std::int64_t id = 0;
  std::string action;
  std::string payload;
  bool operator==(const SyncItem&) const = default;
};

// The payload of a key event: {"uuid":"<key>"}, compact.
std::string keyEventPayload(std::string_view uuid);

Result<void> addToSyncQueue(Store& store, std::string_view action, std::string_view payload);
// Pending events with fewer than three failed attempts, oldest first, at most 100.
Result<std::vector<SyncItem>> getPendingSyncItems(Store& store);
Result<void> markSyncItemProcessed(Store& store, std::int64_t id);
Result<void> incrementSyncAttempts(Store& store, std::int64_t id);

// Pending events that will still be sent, and those the panel refused three times (parked).
Result<std::int64_t> countPendingEvents(Store& store);
Result<std::int64_t> countParkedEvents(Store& store);

// Deletes at most `limit` delivered events (status "processed") whose processed_at is before
// `cutoff` (store time text), in one short transaction; the number deleted, 0 once none is left.
// Pending and parked events stay whatever their age.
Result<std::int64_t> deleteDeliveredEventsBatch(Store& store, std::string_view cutoff,
                                                std::int64_t limit);

}  // namespace tarvo
