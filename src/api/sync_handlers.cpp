/*
 * Requests a full sync on demand and answers in JSON; the outcome of requestFullSync is not part
 * of either answer.
 */
#include "api/sync_handlers.h"

#include <chrono>

#include "common/json_writer.h"
#include "sync/full_sync.h"
#include "sync/panel_client.h"

namespace tarvo {

Response forceSyncHandler(Agent& agent, const Request&) {
  requestFullSync(agent);
  JsonWriter json;
  json.beginObject().member("message", "Sync triggered").endObject();
  return Response::json(200, json.take());
}

Response syncTriggerHandler(Agent& agent, const Request&) {
  JsonWriter json;
  // The settings are pulled first, and a failed pull returns here, so no full sync is requested
  // after it.
  if (auto pulled = updateConfigFromPanel(agent); !pulled) {
    json.beginObject()
        .member("error", "Failed to update config: " + pulled.error().message)
        .member("success", false)
        .endObject();
    return Response::json(500, json.take());
  }
  requestFullSync(agent);
  // The cast drops fractions, so the timestamp is in whole seconds: 1.9 becomes 1.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  json.beginObject()
      .member("message", "Sync triggered successfully")
      .member("success", true)
      .member("timestamp",
              std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(now).count()})
      .endObject();
  return Response::json(200, json.take());
}

}  // namespace tarvo
