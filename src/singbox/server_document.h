#pragma once
// The server document for the active keys and the node's settings (exit or cascade mode, block
// rules). Pure: no I/O and no logging, so the same inputs always give the same document.
#include <string>
#include <vector>

#include "database/users.h"
#include "config/config.h"
#include "singbox/document.h"

namespace tarvo {

enum class NodeMode {
  Exit,              // user traffic leaves the server directly; final outbound "direct"
  CascadeReality,    // donor type exactly "vormi": REALITY with the XTLS vision flow
  CascadeWebSocket,  // any other donor type: VLESS over WebSocket and TLS
};

// Cascade only when is_donor is true and a donor target is present.
NodeMode chooseNodeMode(const SingBoxSection& settings);

struct BlockLists {
  std::vector<std::string> blacklist;   // domain suffixes from the operator's file
  std::vector<std::string> maxDomains;  // MAX domain suffixes (empty when MAX blocking is off)
  std::vector<std::string> maxIPs;      // MAX address ranges (empty when MAX blocking is off)
};

// The keys are moved into the document: regeneration builds it for every active key each run.
SingBoxConfig buildServerConfig(const SingBoxSection& settings, std::vector<ActiveKey> keys,
                                const BlockLists& lists);
SingBoxConfig buildServerConfig(const SingBoxSection& settings, const std::vector<User>& users,
                                const BlockLists& lists);
// The keys are not in the model: the inbound's MoreUsers is `keys`, read while the document is
// encoded.
SingBoxConfig buildServerConfig(const SingBoxSection& settings,
                                std::function<bool(VlessUser&)> keys, const BlockLists& lists);

}  // namespace tarvo
