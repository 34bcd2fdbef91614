#include "api/user_handlers.h"

#include <malloc.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <memory>

#include "api/record_json.h"
#include "api/request_bodies.h"
#include "api/user_listing.h"
#include "keys/key_changes.h"
#include "database/routers.h"

namespace tarvo {
namespace {

Response invalidRequest() { return Response::error(400, "Invalid request"); }

Response message(std::string_view text) {
  JsonWriter json;
  json.beginObject().member("message", text).endObject();
  return Response::json(200, json.take());
}

// A random version 4 key, 36 lower-case characters. A failing random source throws, and the
// recovery layer answers 500.
std::string newKey() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace

Response createUserHandler(Agent& agent, const Request& request) {
  auto decoded = decodeNewUser(request.body);
  if (!decoded) return invalidRequest();
  User user = std::move(*decoded);
  // A UUID sent by the caller is kept as it came; only an empty one is replaced, before
  // createUser, so the key stored and the one in the answer agree.
  if (user.UUID.empty()) user.UUID = newKey();

  if (auto created = createUser(agent, user); !created) {
    return Response::error(500, created.error().message);
  }
  JsonWriter json;
  json.beginObject()
      .member("message", "User created successfully")
      .member("uuid", user.UUID)
      .endObject();
  return Response::json(200, json.take());
}

Response deleteUserHandler(Agent& agent, const Request& request) {
  if (auto deleted = deleteUser(agent, request.param("uuid")); !deleted) {
    return Response::error(500, deleted.error().message);
  }
  return message("User deleted successfully");
}

Handler makeGetUsersHandler(Agent& agent) {
  auto cache = std::make_shared<UserListingCache>(*agent.clock);
  return [&agent, cache](const Request&) { return cache->answer(*agent.store); };
}

Response batchUpdateUsersHandler(Agent& agent, const Request& request) {
  // Outlives the block below, whose end frees the decoded keys. That has to happen before
  // malloc_trim, which can only give back memory already freed.
  std::size_t count = 0;
  {
    auto keys = decodeBatch(request.body);
    if (!keys) return invalidRequest();
    if (auto replaced = replaceKeysBatch(agent, *keys); !replaced) {
      return Response::error(500, replaced.error().message);
    }
    count = keys->size();
  }
  // A batch decodes every key at once (about 1 KB a key with the parsed body); rare and large,
  // so its freed memory goes back to the system rather than staying as the agent's size.
  ::malloc_trim(0);
  return message("Updated " + std::to_string(count) + " users");
}

Response getRoutersHandler(Agent& agent, const Request&) {
  auto routers = getRouters(*agent.store);
  if (!routers) return Response::error(500, routers.error().message);
  JsonWriter json;
  json.beginObject().key("routers");
  // With no routers the answer is {"routers":null}, not an empty array, just as the key listing
  // writes its "users".
  if (routers->empty()) {
    json.null();
  } else {
    json.beginArray();
    for (const auto& router : *routers) writeRouter(json, router);
    json.endArray();
  }
  json.endObject();
  return Response::json(200, json.take());
}

Response updateRouterHandler(Agent& agent, const Request& request) {
  auto update = decodeRouterUpdate(request.body);
  if (!update) return invalidRequest();
  auto replaced = replaceRouter(*agent.store, request.param("id"), update->name, request.clientIp,
                                update->metadata);
  if (!replaced) return Response::error(500, replaced.error().message);
  return message("Router updated");
}

}  // namespace tarvo
