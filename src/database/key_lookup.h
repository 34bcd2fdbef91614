#pragma once
// Key look-ups for accounting and the live endpoints: one scan of the key table per call
// instead of one query per connection.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "database/store.h"
#include "common/text.h"

namespace tarvo {

using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using NameMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The key a router name stands for, with the key's router id ("" when it has none).
struct NamedKey {
  std::string uuid;
  std::string routerId;
};
using NamedKeys = std::unordered_map<std::string, NamedKey, TextHash, std::equal_to<>>;

// For each router name of `names`, the first active key (is_active = 1, in row order) that
// carries it: what "SELECT uuid FROM users WHERE router_name = ? AND is_active = 1" yields first.
Result<NamedKeys> activeKeysByRouterName(Store& store, const NameSet& names);

// For each key of `uuids`, its router id when it has a non-empty one.
Result<NameMap> routerIdsOfKeys(Store& store, const NameSet& uuids);

// The only key that may connect now (active, expiry empty or in the future), or nullopt when
// there are none or several.
Result<std::optional<std::string>> onlyActiveKey(Store& store);

// The first active key of the router in the store's row order (expiry not looked at), or
// nullopt when it has none.
Result<std::optional<std::string>> activeKeyOfRouter(Store& store, std::string_view routerId);

}  // namespace tarvo
