#include "api/config_handlers.h"

#include "common/file_io.h"
#include "common/logging.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "database/routers.h"
#include "singbox/generator.h"
#include "singbox/router_config.h"

namespace tarvo {

Response getSingBoxConfigHandler(Agent& agent, const Request&) {
  auto content = readWholeFile(agent.config.load()->SingBox.ConfigPath);
  if (!content) return Response::error(500, "Failed to read config");
  auto parsed = parseJson(*content);
  if (!parsed) return Response::error(500, "Invalid config format");
  // Encoded afresh: compact, members sorted, every number through double precision.
  JsonWriter json;
  // The file's size is only an estimate of the output's length, to save regrowing the buffer.
  json.reserve(content->size());
  json.value(toDoubles(*parsed), true);
  return Response::json(200, json.take());
}

Response reloadConfigHandler(Agent& agent, const Request&) {
  // The regeneration's own error text goes to the client, unlike the fixed messages used when
  // reading the file.
  if (auto regenerated = regenerateSingBoxConfig(agent); !regenerated) {
    return Response::error(500, regenerated.error().message);
  }
  JsonWriter json;
  json.beginObject().member("message", "Config reloaded successfully").endObject();
  return Response::json(200, json.take());
}

Response getRouterConfigHandler(Agent& agent, const Request& request) {
  std::string_view id = request.param("id");
  // The visit is noted whatever follows; its failure changes nothing in the answer.
  if (auto visited = recordRouterVisit(*agent.store, id, request.clientIp); !visited) {
    logLine("Failed to record router visit: " + visited.error().message);
    agent.counters.countFailure(FailedStep::RouterVisit);
  }
  auto document = generateRouterConfig(*agent.store, agent.config.load()->SingBox, id);
  // 404 only for a router without a key; a store that failed the lookup is a 500.
  if (!document) {
    const bool missing = document.error().kind == ErrorKind::NotFound;
    return Response::error(missing ? 404 : 500, document.error().message);
  }
  return Response{200, "application/json", std::move(*document), {}, {}};
}

}  // namespace tarvo
