/*
 * Pairs a change to the users table with a row in sync_queue. Both public functions hand their own
 * statement to withEvent() as a callable; it begins the transaction, runs the callable on the same
 * connection, adds the queue row and commits last.
 */
#include "database/key_events.h"

#include "database/sync_queue.h"

namespace tarvo {
namespace {

// Runs `change` and queues the event on one connection, committing only when both succeeded.
template <typename Change>
Result<void> withEvent(Store& store, std::string_view action, std::string_view uuid,
                       Change&& change) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // A failed change returns here, before the queue is touched and without reaching commit().
  if (auto changed = change(*connection); !changed) return changed;
  auto queue = connection->prepare("INSERT INTO sync_queue (action, payload) VALUES (?, ?)");
  if (!queue) return std::unexpected(queue.error());
  if (auto queued = queue->bind(1, action).bind(2, keyEventPayload(uuid)).run(); !queued) {
    return queued;
  }
  return transaction->commit();
}

}  // namespace

Result<void> insertUserWithEvent(Store& store, const User& user) {
  return withEvent(store, "create_user", user.UUID, [&user](Connection& connection) -> Result<void> {
    auto insert = connection.prepare(
        "INSERT INTO users (uuid, router_name, expires_at, router_id, email) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, user.UUID).bind(2, user.RouterName).bind(3, user.ExpiresAt);
    return insert->bind(4, user.RouterID).bind(5, user.Email).run();
  });
}

Result<void> deactivateUserWithEvent(Store& store, std::string_view uuid) {
  return withEvent(store, "delete_user", uuid, [uuid](Connection& connection) -> Result<void> {
    auto update = connection.prepare("UPDATE users SET is_active = 0 WHERE uuid = ?");
    if (!update) return std::unexpected(update.error());
    // An update that matches no row still succeeds, so the event is queued for an unknown or
    // already inactive key too.
    return update->bind(1, uuid).run();
  });
}

}  // namespace tarvo
