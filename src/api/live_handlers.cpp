/*
 * Answers three queries on live connections as JSON objects: online state by uuid, source
 * addresses grouped by key uuid, and the raw records by connection number. No state is kept here
 * between calls. The first two handlers answer 500 with the lookup's error message before any JSON
 * is begun.
 */
#include "api/live_handlers.h"

#include <map>
#include <set>

#include "common/json_writer.h"
#include "database/key_lookup.h"
#include "logstream/reader.h"

namespace tarvo {

// Each handler works on a copy of the recent entries: the reader never waits for a query or
// for a slow client.

Response getOnlineStatusHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request&) {
  auto online = getOnlineRoutersFromStream(agent, logStream);
  if (!online) return Response::error(500, online.error().message);
  JsonWriter json;
  json.beginObject();
  for (const auto& [uuid, isOnline] : *online) json.member(uuid, isOnline);
  json.endObject();
  return Response::json(200, json.take());
}

Response getKeysConnectionsHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request&) {
  const auto recent = logStream.recentConnections(agent.clock->now());
  NameSet names;
  for (const auto& [number, info] : recent) {
    // A record counts only with both a name and an address; the second pass repeats this test.
    if (!info.RouterName.empty() && !info.SourceIP.empty()) names.insert(info.RouterName);
  }
  // A store that cannot answer is an error, not a node without connected keys.
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) return Response::error(500, keys.error().message);
  std::map<std::string, std::set<std::string>> addresses;
  for (const auto& [number, info] : recent) {
    if (info.RouterName.empty() || info.SourceIP.empty()) continue;
    auto key = keys->find(info.RouterName);
    // A name the lookup did not return is left out. Names sharing a uuid merge, and a repeated
    // address counts once: records from A, A and B give a count of 2.
    if (key != keys->end()) addresses[key->second.uuid].insert(info.SourceIP);
  }

  JsonWriter json;
  json.beginObject();
  for (const auto& [uuid, ips] : addresses) {
    json.key(uuid).beginObject().member("count", static_cast<std::int64_t>(ips.size()));
    json.key("ips").beginArray();
    for (const auto& ip : ips) json.string(ip);
    json.endArray().endObject();
  }
  json.endObject();
  return Response::json(200, json.take());
}

Response getDebugConnectionsHandler(Agent& agent, const LogStreamReader& logStream,
                   const Request&) {
  JsonWriter json;
  json.beginObject();
  // Records with an empty name or address stay in, unlike in the grouped answer, so incomplete
  // entries can be seen here.
  for (const auto& [number, info] : logStream.recentConnections(agent.clock->now())) {
    json.key(number)
        .beginObject()
        .member("LastSeen", toLocalRfc3339Fraction(info.LastSeen))
        .member("RouterName", info.RouterName)
        .member("SourceIP", info.SourceIP)
        .endObject();
  }
  json.endObject();
  return Response::json(200, json.take());
}

}  // namespace tarvo
