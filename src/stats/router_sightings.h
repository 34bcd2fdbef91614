#pragma once
// The routers a poll saw: each attributed key's router, marked as seen from an address.
#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "core/agent.h"
#include "stats/attribution.h"

namespace tarvo {

// Where each attributed key was last seen: the source address of the last connection in the
// snapshot that names it, with that connection's place.
struct LastSource {
  std::size_t at;
  std::string_view source;
};
using LastSources = std::unordered_map<std::string_view, LastSource>;

// Marks each attributed key's router as seen from the source address of the last connection in
// the snapshot that names one of its keys.
void recordRouterSightings(Agent& agent, const Attribution& attribution,
                           const LastSources& lastByKey);

}  // namespace tarvo
