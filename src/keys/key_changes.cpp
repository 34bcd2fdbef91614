/*
 * Changes key rows in the store first and rebuilds the sing-box config second, so a failed store
 * write returns before the config is touched.
 */
#include "keys/key_changes.h"

#include "common/logging.h"
#include "database/key_events.h"
#include "singbox/generator.h"

namespace tarvo {

Result<void> createUser(Agent& agent, const User& user) {
  if (auto inserted = insertUserWithEvent(*agent.store, user); !inserted) return inserted;
  return regenerateSingBoxConfig(agent);
}

Result<void> deleteUser(Agent& agent, std::string_view uuid) {
  if (auto deactivated = deactivateUserWithEvent(*agent.store, uuid); !deactivated) {
    return deactivated;
  }
  return regenerateSingBoxConfig(agent);
}

Result<void> checkExpiredKeys(Agent& agent) {
  auto changed = deactivateExpiredUserRows(*agent.store);
  if (!changed) return std::unexpected(changed.error());
  // With no row deactivated, a periodic call ends here without a rebuild.
  if (*changed == 0) return {};
  logf("Deactivated {} expired keys", *changed);
  return regenerateSingBoxConfig(agent);
}

Result<void> replaceKeysBatch(Agent& agent, const std::vector<BatchKey>& keys) {
  if (auto replaced = replaceActiveKeys(*agent.store, keys); !replaced) return replaced;
  // The replacement is already committed, so a failed rebuild returns an error while the new keys
  // stay stored.
  if (auto regenerated = regenerateSingBoxConfig(agent); !regenerated) {
    return wrap("Failed to regenerate config: ", regenerated.error());
  }
  return {};
}

// Stops at the store: unlike the functions above, it leaves regenerating the config to its caller.
Result<void> syncUsersToLocal(Agent& agent, UserSpool& users) {
  return replaceUsersFromPanel(*agent.store, users);
}

}  // namespace tarvo
