#pragma once
// Key changes that reach sing-box: each is stored, queued for the panel where it should be, and
// ends in a regeneration whose result is the operation's.
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/agent.h"
#include "database/user_spool.h"
#include "database/users.h"

namespace tarvo {

// Inserts the key (an existing key fails with the database's error, nothing queued), queues
// "create_user" (a queue failure is ignored) and regenerates.
Result<void> createUser(Agent& agent, const User& user);
// Deactivates the key (unknown keys too), queues "delete_user" and regenerates.
Result<void> deleteUser(Agent& agent, std::string_view uuid);
// Deactivates expired keys; when any were, logs "Deactivated %d expired keys" and regenerates.
Result<void> checkExpiredKeys(Agent& agent);
// Replaces the active set with the batch (all or nothing) and regenerates; a failed
// regeneration reads "Failed to regenerate config: <error>".
Result<void> replaceKeysBatch(Agent& agent, const std::vector<BatchKey>& keys);
// Makes the store's active set exactly the panel's list (all or nothing). The caller regenerates:
// the full sync logs the two failures apart.
Result<void> syncUsersToLocal(Agent& agent, UserSpool& users);

}  // namespace tarvo
