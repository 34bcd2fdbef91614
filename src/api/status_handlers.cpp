#include "api/status_handlers.h"

#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "common/time_text.h"
#include "core/version.h"
#include "database/routers.h"
#include "database/traffic_stats.h"
#include "database/users.h"
#include "singbox/singbox_control.h"

namespace tarvo {
namespace {

// A count for a status answer: a failing query counts as 0, as do NULL sums.
std::int64_t countOrZero(const Result<std::int64_t>& value) { return value ? *value : 0; }

}  // namespace

Response publicCheckHandler(Agent& agent, const Request&) {
  constexpr std::string_view kOnline = "\u2713 Server Online\nVPS: ";
  constexpr std::string_view kTime = "\nTime: ";
  const std::string time = toLocalDateTime(nowTime());
  // `config` must outlive `serverId`, which is a reference into the settings it holds.
  auto config = agent.config.load();
  const std::string& serverId = config->Pelmar.ServerID;
  // One allocation for the body: this is the server's busiest answer.
  std::string body;
  // The sizes are in bytes, so the check mark counts as its three UTF-8 bytes; the final 1 is for
  // the closing newline.
  body.reserve(kOnline.size() + serverId.size() + kTime.size() + time.size() + 1);
  body.append(kOnline).append(serverId).append(kTime).append(time).append(1, '\n');
  return Response::text(200, std::move(body));
}

Response healthCheckHandler(Agent& agent, const Request&) {
  std::string state = singBoxStatus(agent.paths, &agent.counters);
  std::int64_t active = countOrZero(countActiveKeys(*agent.store));
  auto config = agent.config.load();

  JsonWriter json;
  json.beginObject()
      .member("active_users", active)
      .member("server_id", config->Pelmar.ServerID)
      .member("server_time", toLocalRfc3339(nowTime()))
      .member("sing_box", state)
      .member("status", "healthy")
      .endObject();
  return Response::json(200, json.take());
}

Response getServerInfoHandler(Agent& agent, const Request&) {
  Store& store = *agent.store;
  // Each count is a query of its own, so the numbers may differ slightly in time if the store
  // changes between them.
  std::int64_t total = countOrZero(countKeys(store));
  std::int64_t active = countOrZero(countActiveKeys(store));
  std::int64_t traffic = countOrZero(allTrafficBytes(store));
  std::int64_t routers = countOrZero(countRouters(store));
  auto config = agent.config.load();

  JsonWriter json;
  json.beginObject()
      .member("server_id", config->Pelmar.ServerID)
      .member("server_ip", config->SingBox.ServerIP)
      .key("stats")
      .beginObject()
      .member("TotalUsers", total)
      .member("ActiveUsers", active)
      .member("TotalTraffic", traffic)
      .member("UniqueRouters", routers)
      .endObject()
      .member("version", kVersion)
      .endObject();
  return Response::json(200, json.take());
}

}  // namespace tarvo
