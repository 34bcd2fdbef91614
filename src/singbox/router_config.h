#pragma once
// The client document for a customer's router that runs sing-box: one VLESS outbound to this
// node with the router's key; Russian domains and addresses go direct.
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/store.h"
#include "config/config.h"

namespace tarvo {

// The encoded router document (two-space indented, members sorted, no line break at the end),
// "no active user for router <id>" (not found) when the router has no active key, or the store's
// error when the lookup fails.
Result<std::string> generateRouterConfig(Store& store, const SingBoxSection& settings,
                                         std::string_view routerId);

}  // namespace tarvo
