#pragma once
// The panel's settings answer and how it changes the node's configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace tarvo {

struct ServerConfigResponse {
  std::string ServerID;  // read and ignored
  std::string ServerIP;
  std::int64_t ServerPort = 0;
  std::string Domain;
  std::string CertPath;
  std::string KeyPath;
  std::string WSPath;
  std::int64_t MaxUsers = 0;   // read and ignored
  std::int64_t AgentPort = 0;  // read and ignored
  bool IsDonor = false;
  std::optional<DonorTarget> Donor;  // "donor_target"; null or missing: none
  bool MaxBlocked = false;
};

// The first JSON value of the body; a missing or null member leaves its zero value, a member of
// another type or a body that is not JSON is an error.
Result<ServerConfigResponse> decodeServerConfigResponse(std::string_view body);

// Address, port and domain always; certificate, key and WebSocket path when the panel names
// them, else a default only where the node has none; donor and MAX settings always.
void applyServerSettings(SingBoxSection& singbox, const ServerConfigResponse& answer);

}  // namespace tarvo
