#pragma once
// The sing-box file as it stands, a forced regeneration, and a router's client document.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response getSingBoxConfigHandler(Agent& agent, const Request& request);
Response reloadConfigHandler(Agent& agent, const Request& request);
Response getRouterConfigHandler(Agent& agent, const Request& request);

}  // namespace tarvo
