#pragma once
// The active keys read whole through the readers the agent uses, for tests that compare lists.
#include <vector>

#include "common/error.h"
#include "database/store.h"
#include "database/users.h"

namespace tarvo::testing_support {

// Every row the listing's reader hands out, in its order; its error when opening or a read fails.
inline Result<std::vector<User>> activeUsers(Store& store) {
  auto reader = ActiveUserReader::open(store);
  if (!reader) return std::unexpected(reader.error());
  std::vector<User> users;
  users.reserve(reader->count());
  auto more = reader->read([&users](const User& user) {
    users.push_back(user);
    return true;
  });
  if (!more) return std::unexpected(more.error());
  return users;
}

// Every row the regeneration's cursor hands out, in its order; its error when a step fails.
inline Result<std::vector<ActiveKey>> activeKeys(Store& store) {
  auto cursor = ActiveKeyCursor::open(store);
  if (!cursor) return std::unexpected(cursor.error());
  std::vector<ActiveKey> keys;
  for (;;) {
    auto key = cursor->next();
    if (!key) return std::unexpected(key.error());
    if (*key == nullptr) return keys;
    keys.push_back(**key);
  }
}

}  // namespace tarvo::testing_support
