#pragma once
// The management route table, registered behind the allow-list in its fixed order.
#include "api/router.h"
#include "main/agent.h"

namespace tarvo {

// GET /check, before the allow-list.
void setupPublicRoutes(Router& router, Agent& agent);
void setupAPIRoutes(Router& router, Agent& agent);

}  // namespace tarvo
