#include "api/stats_handlers.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "api/request_bodies.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "database/traffic.h"

namespace tarvo {
namespace {

// ---- reading rows the way the answers need them ----

// An integer column: NULL, or a value that is not a whole number, cannot be read.
std::optional<std::int64_t> integerAt(const Statement& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  const std::int64_t value = row.columnInt(column);
  // SUM turns real once a non-integer value is summed; integer text reads as its number.
  if (row.columnDouble(column) != static_cast<double>(value)) return std::nullopt;
  return value;
}

std::optional<std::string> textAt(const Statement& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.columnText(column);
}

using Binder = std::function<void(Statement&)>;
using RowVisitor = std::function<void(const Statement&)>;

// Runs a query and hands every row to `visit`.
Result<void> forEachRow(Store& store, std::string_view sql, const Binder& bind,
                        const RowVisitor& visit) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind(*statement);
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    visit(*statement);
  }
}

// The first column of the first row as an integer; no row, NULL or a failure give 0.
std::int64_t integerOrZero(Store& store, std::string_view sql, const Binder& bind) {
  std::int64_t value = 0;
  bool first = true;
  auto done = forEachRow(store, sql, bind, [&](const Statement& row) {
    if (first) value = integerAt(row, 0).value_or(0);
    first = false;
  });
  return done ? value : 0;
}

Binder bindTexts(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> owned(texts.begin(), texts.end());
  return [owned = std::move(owned)](Statement& statement) {
    for (std::size_t i = 0; i < owned.size(); ++i) {
      statement.bind(static_cast<int>(i + 1), std::string_view(owned[i]));
    }
  };
}

std::string monthOf(Agent& agent) { return localYearMonth(agent.clock->now()); }

Response databaseError(const Error& error) { return Response::error(500, error.message); }

// An array member that is null when it has no element.
template <typename Items, typename WriteItem>
void arrayOrNull(JsonWriter& json, std::string_view name, const Items& items, WriteItem write) {
  json.key(name);
  if (items.empty()) {
    json.null();
    return;
  }
  json.beginArray();
  for (const auto& item : items) write(item);
  json.endArray();
}

struct DomainTotal {
  std::string domain;
  std::int64_t bytes;
  std::int64_t requests;
};

struct DomainGroup {
  std::string Domain;
  std::int64_t Bytes;
  std::string LastSeen;
};

// "limit": a decimal integer of at least 1.
std::optional<std::int64_t> parseLimit(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

std::string_view windowFor(std::string_view period) {
  if (period == "1h") return "datetime('now', '-1 hour')";
  if (period == "7d") return "datetime('now', '-7 days')";
  return "datetime('now', '-24 hours')";
}

}  // namespace

bool isYouTubeDomain(std::string_view domain) {
  for (std::string_view name : {"googlevideo.com", "youtube.com", "ytimg.com", "youtu.be"}) {
    if (domain.find(name) != std::string_view::npos) return true;
  }
  return false;
}

Response getUserTrafficHandler(Agent& agent, const Request& request) {
  const std::string_view uuid = request.param("uuid");
  std::vector<DomainTotal> stats;
  std::int64_t sum = 0;
  auto done = forEachRow(
      *agent.store,
      "SELECT domain, SUM(bytes) as total, COUNT(*) as requests FROM traffic WHERE uuid = ? AND "
      "timestamp > datetime('now', '-30 days') GROUP BY domain ORDER BY total DESC",
      bindTexts({uuid}), [&](const Statement& row) {
        auto domain = textAt(row, 0);
        auto total = integerAt(row, 1);
        auto requests = integerAt(row, 2);
        if (!domain || !total || !requests) return;
        stats.push_back({std::move(*domain), *total, *requests});
        sum += *total;
      });
  if (!done) return databaseError(done.error());

  JsonWriter json;
  json.beginObject();
  arrayOrNull(json, "stats", stats, [&](const DomainTotal& item) {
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
  auto domains = getTopDomains(*agent.store, 20);
  if (!domains) return databaseError(domains.error());
  JsonWriter json;
  json.beginObject().key("domains").beginObject();
  for (const auto& [domain, total] : *domains) json.member(domain, total);
  json.endObject().endObject();
  return Response::json(200, json.take());
}

Response pushStatsHandler(Agent& agent, const Request& request) {
  auto records = decodePushedStats(request.body);
  if (!records) return Response::error(400, "Invalid request");
  // The answer says every record was saved, as the panel expects; what was not is logged.
  std::size_t failed = 0;
  std::string firstError;
  for (const auto& record : *records) {
    auto saved = saveTrafficStats(*agent.store, record.uuid, record.domain, record.bytes);
    if (saved) {
      agent.counters.pushedTrafficBytes.add(
          static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes, 0)));
      continue;
    }
    if (failed++ == 0) firstError = saved.error().message;
    agent.counters.countFailure(FailedStep::PushStore);
  }
  if (failed > 0) {
    logf("Failed to save {} of {} pushed stats records: {}", failed, records->size(), firstError);
  }
  JsonWriter json;
  json.beginObject()
      .member("message", "Saved " + std::to_string(records->size()) + " stats records")
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyStatsHandler(Agent& agent, const Request& request) {
  Store& store = *agent.store;
  const std::string_view uuid = request.param("uuid");
  const std::string month = monthOf(agent);
  const std::int64_t rows =
      integerOrZero(store, "SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?",
                    bindTexts({uuid}));
  const std::int64_t monthly = integerOrZero(
      store, "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE uuid = ? AND year_month = ?",
      bindTexts({uuid, month}));

  std::vector<std::pair<std::string, std::int64_t>> domains;
  auto done = forEachRow(store,
                         "SELECT domain, SUM(bytes) as total FROM traffic WHERE uuid = ? GROUP BY "
                         "domain ORDER BY total DESC LIMIT 10",
                         bindTexts({uuid}), [&](const Statement& row) {
                           auto domain = textAt(row, 0);
                           auto total = integerAt(row, 1);
                           if (domain && total) domains.emplace_back(std::move(*domain), *total);
                         });
  if (!done) return databaseError(done.error());

  std::string lastSeen;
  (void)forEachRow(store, "SELECT MAX(timestamp) FROM traffic WHERE uuid = ?", bindTexts({uuid}),
                   [&](const Statement& row) { lastSeen = textAt(row, 0).value_or(""); });

  JsonWriter json;
  json.beginObject();
  arrayOrNull(json, "domains", domains, [&](const auto& item) {
    json.beginObject().member("name", item.first).member("traffic", item.second).endObject();
  });
  json.member("download", static_cast<std::int64_t>(static_cast<std::uint64_t>(rows) +
                                                    static_cast<std::uint64_t>(monthly)))
      .member("last_seen", lastSeen)
      .member("upload", 0)
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyDomainsHandler(Agent& agent, const Request& request) {
  std::vector<DomainGroup> groups;
  std::map<std::string, std::size_t> groupIndex;
  auto done = forEachRow(
      *agent.store,
      "SELECT domain, SUM(bytes) as total, MAX(timestamp) as last_seen FROM traffic WHERE uuid = "
      "? AND timestamp > datetime('now', '-30 days') AND domain != '' AND domain GLOB "
      "'*[a-zA-Z]*' GROUP BY domain ORDER BY total DESC",
      bindTexts({request.param("uuid")}), [&](const Statement& row) {
        auto domain = textAt(row, 0);
        auto total = integerAt(row, 1);
        auto lastSeen = textAt(row, 2);
        if (!domain || !total || !lastSeen) return;
        std::string name = isYouTubeDomain(*domain) ? std::string(kVideoServiceDomain) : *domain;
        auto [at, added] = groupIndex.try_emplace(name, groups.size());
        if (added) {
          groups.push_back({std::move(name), *total, std::move(*lastSeen)});
          return;
        }
        DomainGroup& group = groups[at->second];
        group.Bytes += *total;
        if (*lastSeen > group.LastSeen) group.LastSeen = std::move(*lastSeen);
      });
  if (!done) return databaseError(done.error());

  std::stable_sort(groups.begin(), groups.end(),
                   [](const DomainGroup& a, const DomainGroup& b) { return a.Bytes > b.Bytes; });
  if (groups.size() > 50) groups.resize(50);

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
  const std::string month = monthOf(agent);
  const std::int64_t monthly = integerOrZero(
      store, "SELECT COALESCE(SUM(bytes), 0) FROM traffic_monthly WHERE year_month = ?",
      bindTexts({month}));
  const std::int64_t rows =
      integerOrZero(store, "SELECT COALESCE(SUM(bytes), 0) FROM traffic", bindTexts({}));
  const std::int64_t users = integerOrZero(
      store,
      "SELECT COUNT(DISTINCT uuid) FROM (SELECT uuid FROM traffic_monthly WHERE year_month = ? "
      "UNION SELECT uuid FROM traffic WHERE uuid != '')",
      bindTexts({month}));

  JsonWriter json;
  json.beginObject()
      .member("total_bytes", static_cast<std::int64_t>(static_cast<std::uint64_t>(monthly) +
                                                       static_cast<std::uint64_t>(rows)))
      .member("total_users", users)
      .member("year_month", month)
      .endObject();
  return Response::json(200, json.take());
}

Response getKeyMonthlyStatsHandler(Agent& agent, const Request& request) {
  Store& store = *agent.store;
  const std::string_view uuid = request.param("uuid");
  const std::string month = monthOf(agent);
  const std::int64_t monthly = integerOrZero(
      store, "SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE year_month = ? AND uuid = ?",
      bindTexts({month, uuid}));
  const std::int64_t rows =
      integerOrZero(store, "SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?",
                    bindTexts({uuid}));

  JsonWriter json;
  json.beginObject()
      .member("total_bytes", static_cast<std::int64_t>(static_cast<std::uint64_t>(monthly) +
                                                       static_cast<std::uint64_t>(rows)))
      .member("uuid", uuid)
      .member("year_month", month)
      .endObject();
  return Response::json(200, json.take());
}

Response getAllKeysMonthlyStatsHandler(Agent& agent, const Request&) {
  const std::string month = monthOf(agent);
  std::map<std::string, std::int64_t> totals;
  auto done = forEachRow(
      *agent.store,
      "SELECT uuid, SUM(bytes) as total FROM (SELECT uuid, bytes FROM traffic_monthly WHERE "
      "year_month = ? UNION ALL SELECT uuid, SUM(bytes) as bytes FROM traffic WHERE uuid != '' "
      "GROUP BY uuid) GROUP BY uuid",
      bindTexts({month}), [&](const Statement& row) {
        auto uuid = textAt(row, 0);
        auto total = integerAt(row, 1);
        if (uuid && total) totals.insert_or_assign(std::move(*uuid), *total);
      });
  if (!done) return databaseError(done.error());

  JsonWriter json;
  json.beginObject().key("stats").beginObject();
  for (const auto& [uuid, total] : totals) json.member(uuid, total);
  json.endObject().member("year_month", month).endObject();
  return Response::json(200, json.take());
}

Response getTopUsersHandler(Agent& agent, const Request& request) {
  const std::string_view window = windowFor(request.queryParam("period").value_or("24h"));
  const auto limit = parseLimit(request.queryParam("limit").value_or("10"));
  if (!limit) return Response::error(400, "limit must be a positive integer");

  struct Ranked {
    std::string uuid, routerName;
    std::int64_t bytes;
  };
  std::vector<Ranked> ranking;
  auto done = forEachRow(
      *agent.store,
      "SELECT u.uuid, u.router_id, r.name as router_name, SUM(t.bytes) as total_bytes FROM "
      "traffic t LEFT JOIN users u ON t.uuid = u.uuid LEFT JOIN routers r ON u.router_id = r.id "
      "WHERE t.timestamp > " + std::string(window) +
          " GROUP BY u.uuid ORDER BY total_bytes DESC LIMIT ?",
      [&](Statement& statement) { statement.bind(1, *limit); },
      [&](const Statement& row) {
        auto uuid = textAt(row, 0);
        auto bytes = integerAt(row, 3);
        if (!uuid || !bytes) return;
        ranking.push_back({std::move(*uuid), textAt(row, 2).value_or(""), *bytes});
      });
  if (!done) return databaseError(done.error());
  const std::int64_t serverTotal = integerOrZero(
      *agent.store, "SELECT SUM(bytes) FROM traffic WHERE timestamp > " + std::string(window),
      bindTexts({}));

  JsonWriter json;
  json.beginObject().member("total_server_bytes", serverTotal);
  arrayOrNull(json, "users", ranking, [&](const Ranked& item) {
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
