/*
 * Keeps the outgoing events as rows of sync_queue, which pass from pending to processed. A sender
 * reads a batch, then reports each event by id as delivered or failed; delivered rows stay until
 * the batched delete takes them.
 */
#include "database/sync_queue.h"

#include "common/json_writer.h"

namespace tarvo {

std::string keyEventPayload(std::string_view uuid) {
  JsonWriter writer;
  writer.beginObject().member("uuid", uuid).endObject();
  return writer.take();
}

Result<void> addToSyncQueue(Store& store, std::string_view action, std::string_view payload) {
  return store.execute("INSERT INTO sync_queue (action, payload) VALUES (?, ?)", action, payload);
}

// The id breaks ties between events with equal created_at, so the order stays fixed.
Result<std::vector<SyncItem>> getPendingSyncItems(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT id, action, payload FROM sync_queue WHERE status = 'pending' AND attempts < 3 "
      "ORDER BY created_at ASC, id ASC LIMIT 100");
  if (!statement) return std::unexpected(statement.error());

  // The texts are copied out, so the items outlive the statement and the lease, both released on
  // return.
  std::vector<SyncItem> items;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // An event without an action or payload has nothing to send.
    if (statement->isNull(0) || statement->isNull(1) || statement->isNull(2)) continue;
    items.push_back({statement->columnInt(0), statement->columnText(1), statement->columnText(2)});
  }
  return items;
}

Result<void> markSyncItemProcessed(Store& store, std::int64_t id) {
  return store.execute(
      "UPDATE sync_queue SET status = 'processed', processed_at = CURRENT_TIMESTAMP WHERE id = ?",
      id);
}

// The status stays pending: an event going from 2 to 3 attempts leaves getPendingSyncItems and is
// counted by countParkedEvents instead.
Result<void> incrementSyncAttempts(Store& store, std::int64_t id) {
  return store.execute("UPDATE sync_queue SET attempts = attempts + 1 WHERE id = ?", id);
}

Result<std::int64_t> countPendingEvents(Store& store) {
  return store.queryInt("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND attempts < 3");
}

Result<std::int64_t> countParkedEvents(Store& store) {
  return store.queryInt(
      "SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND attempts >= 3");
}

// The subquery carries the limit because SQLite accepts LIMIT directly on DELETE only in special
// builds. With 250 matching rows and a limit of 100, successive calls return 100, 100, 50, then 0.
Result<std::int64_t> deleteDeliveredEventsBatch(Store& store, std::string_view cutoff,
                                                std::int64_t limit) {
  return store.executeCounting(
      "DELETE FROM sync_queue WHERE id IN (SELECT id FROM sync_queue WHERE status = 'processed' "
      "AND processed_at < ? LIMIT ?)",
      cutoff, limit);
}

}  // namespace tarvo
