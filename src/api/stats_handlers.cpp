/*
 * Answers traffic queries from the store as JSON and takes in pushed traffic records. A reading
 * handler first calls requireTrafficTotals, runs its queries one after another and writes JSON
 * only once they have all succeeded, so a failed query gives a 500 and no partial body.
 * pushStatsHandler instead decodes the body, saves all rows in one call and then raises the
 * agent's counters. Windows and months come from agent.clock.
 */
#include "api/stats_handlers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>

#include "api/domain_groups.h"
#include "api/request_bodies.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/wrapping_sum.h"
#include "database/traffic.h"
#include "database/traffic_stats.h"

namespace tarvo {
namespace {

// Gives the start of a window reaching back from now, in the store's text form for times. An age
// of 30 * kDay means 2592000 seconds ago.
std::string storeTimeBefore(Agent& agent, std::chrono::seconds age) {
  return toStoreText(agent.clock->now() - age);
}

constexpr std::chrono::seconds kHour{3600};
// A fixed 86400 seconds, so windows built from it slide with the clock and do not start at
// midnight.
constexpr std::chrono::seconds kDay{86400};

// Depends on the moment of the call. Handlers keep the result in a variable, so the month they
// query and the year_month they report cannot differ when a month ends during the request.
std::string monthOf(Agent& agent) { return localYearMonth(agent.clock->now()); }

Response databaseError(const Error& error) { return Response::error(500, error.message); }

// An array member that is null when it has no element.
template <typename Items, typename WriteItem>
void arrayOrNull(JsonWriter& json, std::string_view name, const Items& items, WriteItem write) {
  // An empty list is written as null, not [], so readers of these members must accept both. The
  // write callback has to emit exactly one JSON value per item.
  json.key(name);
  if (items.empty()) {
    json.null();
    return;
  }
  json.beginArray();
  for (const auto& item : items) write(item);
  json.endArray();
}

// "limit": a decimal integer of at least 1.
std::optional<std::int64_t> parseLimit(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "10x" stops at the x and is refused, as are "+5", "0", "-3"
  // and a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The ranking's window for "period": its age, and which reading of the totals is cheaper for it.
std::pair<std::chrono::seconds, WindowReading> windowFor(std::string_view period) {
  // The ages are 3600 s for "1h" and 604800 s for "7d". Any other text, "30d" included, gets the
  // 24-hour window without an error.
  if (period == "1h") return {kHour, WindowReading::RecentHours};
  if (period == "7d") return {7 * kDay, WindowReading::AllButOldest};
  return {24 * kHour, WindowReading::RecentHours};
}

}  // namespace

Response getUserTrafficHandler(Agent& agent, const Request& request) {
  const std::string_view uuid = request.param("uuid");
  if (auto ready = requireTrafficTotals(*agent.store); !ready) return databaseError(ready.error());
  auto stats = keyDomainsSince(*agent.store, uuid, storeTimeBefore(agent, 30 * kDay), false);
  if (!stats) return databaseError(stats.error());
  // Adds up just the rows listed, so total_bytes covers the same 30 days as stats.
  std::int64_t sum = 0;
  for (const DomainUsage& item : *stats) sum += item.bytes;

  JsonWriter json;
  json.beginObject();
  arrayOrNull(json, "stats", *stats, [&](const DomainUsage& item) {
    json.beginObject()
        .member("bytes", item.bytes)
        .member("domain", item.domain)
        .member("requests", item.requests)
        .endObject();
  });
  json.member("total_bytes", sum).member("uuid", uuid).endObject();
  return Response::json(200, json.take());
}

Response getTopDomainsHandler(Agent& agent, const Request&) {
  if (auto ready = requireTrafficTotals(*agent.store); !ready) return databaseError(ready.error());
  auto domains = getTopDomains(*agent.store, 20, agent.clock->now());
  if (!domains) return databaseError(domains.error());
  JsonWriter json;
  json.beginObject().key("domains").beginObject();
  // Each domain becomes a member name. With no domains the answer holds an empty object, not the
  // null that arrayOrNull would write.
  for (const auto& [domain, total] : *domains) json.member(domain, total);
  json.endObject().endObject();
  return Response::json(200, json.take());
}

Response pushStatsHandler(Agent& agent, const Request& request) {
  auto records = decodePushedStats(request.body);
  if (!records) return Response::error(400, "Invalid request");
  // All or none: a push answered 500 stored nothing, so the panel may send it again.
  std::vector<TrafficRow> rows;
  rows.reserve(records->size());
  std::uint64_t bytes = 0;
  for (const auto& record : *records) {
    rows.push_back({record.uuid, record.domain, record.bytes});
    // A negative count adds nothing here, while its row keeps the number as sent: 500, -200 and
    // 300 add 800. Without the clamp, the cast would turn -200 into a huge unsigned value.
    bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes, 0));
  }
  if (auto saved = savePushedTraffic(*agent.store, rows); !saved) {
    // Both numbers are rows.size() because a failed save loses the whole push.
    logf("Failed to save {} of {} pushed stats records: {}", rows.size(), rows.size(),
         saved.error().message);
    agent.counters.countFailure(FailedStep::PushStore, rows.size());
    return databaseError(saved.error());
  }
  // Reached only after the save succeeded, so a push that is refused and sent again is not counted
  // twice.
  agent.counters.pushedTrafficBytes.add(bytes);
  JsonWriter json;
  json.beginObject()
      .member("message", "Saved " + std::to_string(records->size()) + " stats records")
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyStatsHandler(Agent& agent, const Request& request) {
  Store& store = *agent.store;
  const std::string_view uuid = request.param("uuid");
  if (auto ready = requireTrafficTotals(store); !ready) return databaseError(ready.error());
  const std::string month = monthOf(agent);
  // A sum that cannot be read is an error, never a 0: the panel bills by these figures.
  auto total = keyTotal(store, uuid);
  if (!total) return databaseError(total.error());
  auto monthly = monthlyBytes(store, uuid, month);
  if (!monthly) return databaseError(monthly.error());
  auto domains = keyTopDomains(store, uuid, 10);
  if (!domains) return databaseError(domains.error());

  JsonWriter json;
  json.beginObject();
  arrayOrNull(json, "domains", *domains, [&](const auto& item) {
    json.beginObject().member("name", item.first).member("traffic", item.second).endObject();
  });
  // The figure adds the key's total and its bytes for the current month: 700 and 300 give 1000.
  // getKeyMonthlyStatsHandler reports the same sum as total_bytes, so change both together.
  // Traffic is not split by direction here: upload is a constant 0.
  json.member("download", wrappingSum(total->bytes, *monthly))
      .member("last_seen", total->lastSeen)
      .member("upload", 0)
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyDomainsHandler(Agent& agent, const Request& request) {
  if (auto ready = requireTrafficTotals(*agent.store); !ready) return databaseError(ready.error());
  auto rows = keyDomainsSince(*agent.store, request.param("uuid"),
                              storeTimeBefore(agent, 30 * kDay), true);
  if (!rows) return databaseError(rows.error());
  // Grouping happens in memory after the query and takes over the rows, so rows must not be used
  // below this line.
  const std::vector<DomainGroup> groups = groupDomains(std::move(*rows), 50);

  JsonWriter json;
  json.beginObject();
  arrayOrNull(json, "domains", groups, [&](const DomainGroup& group) {
    json.beginObject()
        .member("domain", group.Domain)
        .member("bytes", group.Bytes)
        .member("last_seen", group.LastSeen)
        .endObject();
  });
  json.endObject();
  return Response::json(200, json.take());
}

Response getServerStatsHandler(Agent& agent, const Request&) {
  Store& store = *agent.store;
  if (auto ready = requireTrafficTotals(store); !ready) return databaseError(ready.error());
  const std::string month = monthOf(agent);
  auto monthly = monthBytes(store, month);
  if (!monthly) return databaseError(monthly.error());
  auto rows = allTrafficBytes(store);
  if (!rows) return databaseError(rows.error());
  auto users = keysWithTraffic(store, month);
  if (!users) return databaseError(users.error());

  JsonWriter json;
  // total_bytes adds two store figures, while total_users comes from a query of its own for the
  // same month.
  json.beginObject()
      .member("total_bytes", wrappingSum(*monthly, *rows))
      .member("total_users", *users)
      .member("year_month", month)
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyMonthlyStatsHandler(Agent& agent, const Request& request) {
  Store& store = *agent.store;
  const std::string_view uuid = request.param("uuid");
  if (auto ready = requireTrafficTotals(store); !ready) return databaseError(ready.error());
  const std::string month = monthOf(agent);
  auto monthly = monthlyBytes(store, uuid, month);
  if (!monthly) return databaseError(monthly.error());
  auto rows = keyTotal(store, uuid);
  if (!rows) return databaseError(rows.error());

  JsonWriter json;
  // Built from the same two reads as "download" in getKeyStatsHandler, so both handlers agree on a
  // key as long as its traffic does not change in between.
  json.beginObject()
      .member("total_bytes", wrappingSum(*monthly, rows->bytes))
      .member("uuid", uuid)
      .member("year_month", month)
      .endObject();
  return Response::json(200, json.take());
}

Response getAllKeysMonthlyStatsHandler(Agent& agent, const Request&) {
  if (auto ready = requireTrafficTotals(*agent.store); !ready) return databaseError(ready.error());
  const std::string month = monthOf(agent);
  auto totals = monthTotals(*agent.store, month);
  if (!totals) return databaseError(totals.error());

  JsonWriter json;
  json.beginObject().key("stats").beginObject();
  // An object keyed by uuid; with no totals for the month it is empty, not null.
  for (const auto& [uuid, total] : *totals) json.member(uuid, total);
  json.endObject().member("year_month", month).endObject();
  return Response::json(200, json.take());
}

Response getTopUsersHandler(Agent& agent, const Request& request) {
  const auto [age, reading] = windowFor(request.queryParam("period").value_or("24h"));
  const auto limit = parseLimit(request.queryParam("limit").value_or("10"));
  // The limit is checked before the store is touched, so a bad one gets 400 even when the store
  // would fail. Without the parameter it is 10.
  if (!limit) return Response::error(400, "limit must be a positive integer");
  if (auto ready = requireTrafficTotals(*agent.store); !ready) return databaseError(ready.error());
  auto ranking = rankKeysSince(*agent.store, storeTimeBefore(agent, age), *limit, reading);
  if (!ranking) return databaseError(ranking.error());
  const std::int64_t serverTotal = ranking->totalBytes;

  JsonWriter json;
  json.beginObject().member("total_server_bytes", serverTotal);
  arrayOrNull(json, "users", ranking->keys, [&](const RankedKey& item) {
    // The share is taken of the ranking's totalBytes, also sent as total_server_bytes: 250 of 1000
    // gives 25. A total of zero gives 0.0, which avoids a division by zero and a NaN that JSON
    // cannot express.
    const double percentage =
        serverTotal > 0
            ? static_cast<double>(item.bytes) / static_cast<double>(serverTotal) * 100.0
            : 0.0;
    json.beginObject()
        .member("percentage", percentage)
        .member("router_name", item.routerName)
        .member("total_bytes", item.bytes)
        .member("uuid", item.uuid)
        .endObject();
  });
  json.endObject();
  return Response::json(200, json.take());
}

}  // namespace tarvo
