#include "database/key_lookup.h"

#include <vector>

namespace tarvo {

Result<NamedKeys> activeKeysByRouterName(Store& store, const NameSet& names) {
  NamedKeys keys;
  // An empty set is answered before a connection is taken from the pool.
  if (names.empty()) return keys;
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection, UnmappedReads::Pattern::SinglePass);
  auto statement =
      connection->prepare("SELECT uuid, router_name, router_id FROM users WHERE is_active = 1");
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (statement->isNull(0) || statement->isNull(1)) continue;
    const std::string_view name = statement->columnView(1);
    // The first row wins: a later key with the same name is skipped. Both look-ups take the view
    // as it is, so a string is made only for a name that is kept.
    if (!names.contains(name) || keys.contains(name)) continue;
    keys.emplace(std::string(name), NamedKey{statement->columnText(0), statement->columnText(2)});
  }
  return keys;
}

Result<NameMap> routerIdsOfKeys(Store& store, const NameSet& uuids) {
  NameMap ids;
  if (uuids.empty()) return ids;
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection);
  auto statement = connection->prepare("SELECT router_id FROM users WHERE uuid = ?");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& uuid : uuids) {
    (void)statement->reset();  // a failed step already ended the look-up below
    statement->bind(1, std::string_view(uuid));
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || statement->isNull(0)) continue;
    std::string id = statement->columnText(0);
    if (!id.empty()) ids.emplace(uuid, std::move(id));
  }
  return ids;
}

Result<std::optional<std::string>> onlyActiveKey(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  UnmappedReads unmapped(*connection, UnmappedReads::Pattern::SinglePass);
  // Two rows are enough to know there is not exactly one.
  auto statement = connection->prepare(
      "SELECT uuid FROM users WHERE is_active = 1 AND (expires_at IS NULL OR expires_at > "
      "datetime('now')) LIMIT 2");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> keys;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!statement->isNull(0)) keys.push_back(statement->columnText(0));
  }
  if (keys.size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(keys.front()));
}

Result<std::optional<std::string>> activeKeyOfRouter(Store& store, std::string_view routerId) {
  std::optional<std::string> key;
  // Without a matching row the callback does not run, so key stays nullopt and the call still
  // succeeds.
  auto done = store.forEachRow(
      "SELECT uuid FROM users WHERE router_id = ? AND is_active = 1 LIMIT 1",
      [&key](const Statement& row) { key = row.columnText(0); }, routerId);
  if (!done) return std::unexpected(done.error());
  return key;
}

}  // namespace tarvo
