#pragma once
// Records as the API writes and reads them: members in the record's field order, times as
// RFC 3339 text.
#include <optional>
#include <string_view>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "database/routers.h"
#include "database/users.h"

namespace tarvo {

// "uuid", "router_name", "created_at", "expires_at", "is_active", "router_id", "email"; a key
// without an expiry shows the zero time.
void writeUser(JsonWriter& json, const User& user);
// "id", "name", "last_seen", "last_ip", "metadata".
void writeRouter(JsonWriter& json, const Router& router);

}  // namespace tarvo
