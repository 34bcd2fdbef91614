#pragma once
// Key changes that the panel must hear of: the change and its queued event are one transaction,
// so a key is never kept while its event is lost, nor an event queued for a change that failed.
#include <string_view>

#include "common/error.h"
#include "database/store.h"
#include "database/users.h"

namespace tarvo {

// Inserts the key and queues "create_user" for it.
Result<void> insertUserWithEvent(Store& store, const User& user);
// Deactivates the key (an unknown key changes nothing) and queues "delete_user" for it.
Result<void> deactivateUserWithEvent(Store& store, std::string_view uuid);

}  // namespace tarvo
