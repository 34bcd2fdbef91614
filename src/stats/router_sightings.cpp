#include "stats/router_sightings.h"

#include <algorithm>
#include <vector>

#include "common/logging.h"
#include "database/key_lookup.h"
#include "database/traffic.h"

namespace tarvo {

void recordRouterSightings(Agent& agent, const Attribution& attribution,
                           const LastSources& lastByKey) {
  NameSet unknown;
  for (const auto& [uuid, last] : lastByKey) {
    if (attribution.knownRouterId(uuid) == nullptr) unknown.emplace(uuid);
  }
  NameMap looked;
  if (!unknown.empty()) {
    auto found = routerIdsOfKeys(*agent.store, unknown);
    if (!found) {
      // The routers this poll knows are still marked; the others wait for the next poll.
      logLine("Failed to look up the routers of the poll's keys: " + found.error().message);
      agent.counters.countFailure(FailedStep::RouterSightings);
    } else {
      looked = std::move(*found);
    }
  }
  std::unordered_map<std::string_view, LastSource> lastByRouter;
  for (const auto& [uuid, last] : lastByKey) {
    const std::string* id = attribution.knownRouterId(uuid);
    if (id == nullptr) {
      auto it = looked.find(uuid);
      if (it != looked.end()) id = &it->second;
    }
    if (id == nullptr || id->empty()) continue;
    auto [at, added] = lastByRouter.try_emplace(*id, last);
    if (!added && at->second.at < last.at) at->second = last;
  }
  // In id order: the updates walk the routers' index instead of jumping around it.
  std::vector<RouterSighting> sightings;
  sightings.reserve(lastByRouter.size());
  for (const auto& [id, last] : lastByRouter) sightings.push_back({id, last.source});
  std::ranges::sort(sightings, {}, &RouterSighting::routerId);
  if (auto saved = saveRouterSightings(*agent.store, sightings); !saved) {
    logLine("Failed to record router sightings: " + saved.error().message);
    agent.counters.countFailure(FailedStep::RouterSightings);
  }
}

}  // namespace tarvo
