#pragma once
// Traffic statistics: per key, per domain, for the server, the ranking of keys, and the push.
#include "api/http_types.h"
#include "core/agent.h"

namespace tarvo {

Response getUserTrafficHandler(Agent& agent, const Request& request);
Response getTopDomainsHandler(Agent& agent, const Request& request);
Response pushStatsHandler(Agent& agent, const Request& request);
Response getKeyStatsHandler(Agent& agent, const Request& request);
Response getKeyDomainsHandler(Agent& agent, const Request& request);
Response getServerStatsHandler(Agent& agent, const Request& request);
Response getKeyMonthlyStatsHandler(Agent& agent, const Request& request);
Response getAllKeysMonthlyStatsHandler(Agent& agent, const Request& request);
Response getTopUsersHandler(Agent& agent, const Request& request);

// True when `domain` belongs to the video service (its video, main, image or short-link
// domain, anywhere in the text); such domains are grouped under kVideoServiceDomain.
bool isYouTubeDomain(std::string_view domain);
inline constexpr std::string_view kVideoServiceDomain = "youtube.com";

}  // namespace tarvo
