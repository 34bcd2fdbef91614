#include "api/user_handlers.h"

#include <malloc.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <memory>

#include "api/record_json.h"
#include "api/request_bodies.h"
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

// The key listing's answer, {"count":N,"users":[...]} ("users":null when there are none), made
// one piece at a time.
class UserListing {
 public:
  explicit UserListing(ActiveUserReader reader) : reader_(std::move(reader)) {}

  Result<bool> next(std::string& piece) {
    piece.clear();
    if (!started_) {
      started_ = true;
      piece = "{\"count\":" + std::to_string(reader_.count()) + ",\"users\":";
      if (reader_.count() == 0) {
        piece += "null}";
        return false;
      }
    }
    // One array per piece keeps the writer's commas right; its "[" opens the answer's array
    // only in the first piece.
    JsonWriter rows;
    rows.reserve(kPieceBytes + 1024);
    rows.beginArray();
    auto more = reader_.read([&rows](const User& user) {
      writeUser(rows, user);
      return rows.str().size() < kPieceBytes;
    });
    if (!more) return std::unexpected(more.error());
    piece.append(rows.str(), firstRows_ ? 0 : 1);
    firstRows_ = false;
    if (*more) {
      piece += ',';
      return true;
    }
    piece += "]}";
    return false;
  }

 private:
  static constexpr std::size_t kPieceBytes = 128 * 1024;
  ActiveUserReader reader_;
  bool started_ = false;
  bool firstRows_ = true;
};

}  // namespace

Response createUserHandler(Agent& agent, const Request& request) {
  auto decoded = decodeNewUser(request.body);
  if (!decoded) return invalidRequest();
  User user = std::move(*decoded);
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

Response getUsersHandler(Agent& agent, const Request&) {
  auto reader = ActiveUserReader::open(*agent.store);
  if (!reader) return Response::error(500, reader.error().message);
  // Written in pieces as the rows are read, so the answer (about 220 bytes a key) is never held
  // whole; the reader counted the rows first, as "count" leads the answer.
  auto listing = std::make_shared<UserListing>(std::move(*reader));
  Response response = Response::json(200, "");
  response.stream = [listing](std::string& piece) { return listing->next(piece); };
  return response;
}

Response batchUpdateUsersHandler(Agent& agent, const Request& request) {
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
