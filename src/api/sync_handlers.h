#pragma once
// POST /api/sync and POST /api/sync/trigger: a full sync, or a settings pull and a full sync, on
// demand.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response forceSyncHandler(Agent& agent, const Request& request);
Response syncTriggerHandler(Agent& agent, const Request& request);

}  // namespace tarvo
