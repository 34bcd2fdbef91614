#pragma once
// The request bodies the API reads, decoded into records before a handler touches the store.
// Every decoder fails on a body that is not JSON or a member of the wrong type; the handlers
// answer that 400 "Invalid request".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/users.h"

namespace tarvo {

// POST /api/users: "uuid", "router_id", "email", "expires_at" (absent or null: never expires).
Result<User> decodeNewUser(std::string_view body);

// PUT /api/users/batch: {"users": [key records]}; absent or null "users" is an empty batch.
Result<std::vector<BatchKey>> decodeBatch(std::string_view body);

// PUT /api/routers/:id: "name" and "metadata".
struct RouterUpdate {
  std::string name;
  std::string metadata;
};
Result<RouterUpdate> decodeRouterUpdate(std::string_view body);

// POST /api/stats/push: {"stats": [{"uuid", "domain", "bytes", "timestamp"}]}. The timestamp must
// be RFC 3339 text when present but is not kept: rows are stamped on arrival.
struct PushedStat {
  std::string uuid;
  std::string domain;
  std::int64_t bytes = 0;
};
Result<std::vector<PushedStat>> decodePushedStats(std::string_view body);

}  // namespace tarvo
