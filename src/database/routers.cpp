/*
 * Lists, writes and counts routers through the pooled store; rows are read by column position, so
 * the SELECT list and the indexes in readRouter must change together.
 */
#include "database/routers.h"

namespace tarvo {
namespace {

bool readRouter(const Statement& row, Router& router) {
  if (row.isNull(0) || row.isNull(1)) return false;
  // A NULL last_seen keeps the zero time; only text that fails to parse rejects the row.
  if (!row.isNull(2)) {
    auto seen = row.columnTime(2);
    if (!seen) return false;
    router.LastSeen = *seen;
  }
  router.ID = row.columnText(0);
  router.Name = row.columnText(1);
  router.LastIP = row.columnText(3);  // NULL reads as ""
  router.Metadata = row.columnText(4);
  return true;
}

}  // namespace

Result<std::vector<Router>> getRouters(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      connection->prepare("SELECT id, name, last_seen, last_ip, metadata FROM routers");
  if (!statement) return std::unexpected(statement.error());
  std::vector<Router> routers;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Filled in place as the new last element, then taken off again if the row is refused.
    if (!readRouter(*statement, routers.emplace_back())) routers.pop_back();
  }
  return routers;
}

Result<void> replaceRouter(Store& store, std::string_view id, std::string_view name,
                           std::string_view clientIp, std::string_view metadata) {
  // REPLACE deletes the old row first, so a column missing from this list would fall back to its
  // default.
  return store.execute(
      "INSERT OR REPLACE INTO routers (id, name, last_seen, last_ip, metadata) "
      "VALUES (?, ?, CURRENT_TIMESTAMP, ?, ?)",
      id, name, clientIp, metadata);
}

Result<void> recordRouterVisit(Store& store, std::string_view id, std::string_view clientIp) {
  return store.execute("UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = ? WHERE id = ?",
                       clientIp, id);
}

Result<std::int64_t> countRouters(Store& store) {
  // A router with an id but a NULL name counts here, though getRouters skips it.
  return store.queryInt("SELECT COUNT(DISTINCT id) FROM routers");
}

}  // namespace tarvo
