#pragma once
// Keys and routers: create, delete, list, batch replace; list and replace routers.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response createUserHandler(Agent& agent, const Request& request);
Response deleteUserHandler(Agent& agent, const Request& request);
// GET /api/users; the handler keeps the last listing's bytes (see UserListingCache).
Handler makeGetUsersHandler(Agent& agent);
Response batchUpdateUsersHandler(Agent& agent, const Request& request);
Response getRoutersHandler(Agent& agent, const Request& request);
Response updateRouterHandler(Agent& agent, const Request& request);

}  // namespace tarvo
