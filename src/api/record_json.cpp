/*
 * Turns a stored key or router into one JSON object, its members in a fixed order and its times as
 * text. Each function opens and closes its own object on the caller's writer, so the caller adds
 * only what surrounds it.
 */
#include "api/record_json.h"

#include "common/time_text.h"

namespace tarvo {

void writeUser(JsonWriter& json, const User& user) {
  json.beginObject()
      .member("uuid", user.UUID)
      .member("router_name", user.RouterName)
      .member("created_at", toRfc3339(user.CreatedAt))
      .member("expires_at", toRfc3339(user.ExpiresAt.value_or(zeroTime())))
      .member("is_active", user.IsActive)
      .member("router_id", user.RouterID)
      .member("email", user.Email)
      .endObject();
}

void writeRouter(JsonWriter& json, const Router& router) {
  json.beginObject()
      .member("id", router.ID)
      .member("name", router.Name)
      .member("last_seen", toRfc3339(router.LastSeen))
      .member("last_ip", router.LastIP)
      .member("metadata", router.Metadata)
      .endObject();
}

}  // namespace tarvo
