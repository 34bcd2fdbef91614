#include "stats/attribution.h"

#include "common/logging.h"

namespace tarvo {

Attribution::Attribution(Agent& agent, const LogStreamReader& stream, TimePoint now)
    : agent_(agent) {
  auto entries = stream.placementsAfter(now - kStreamEntryLifetime);
  NameSet names;
  for (const auto& entry : entries) names.insert(entry.routerName);
  auto keys = activeKeysByRouterName(*agent.store, names);
  if (!keys) {
    // Not "no key": the stream places nothing this poll. A connection that the cache or the only
    // key does not place stays out of the cache, so its whole counter counts at a later poll.
    logLine("Failed to look up the keys of the log stream's router names: " +
            keys.error().message);
    agent.counters.countFailure(FailedStep::PollAttribution);
    failed_ = true;
    return;
  }
  keysByName_ = std::move(*keys);
  for (auto& entry : entries) {
    auto key = keysByName_.find(entry.routerName);
    if (key != keysByName_.end()) keyBySource_.try_emplace(std::move(entry.sourceIP), &key->second);
  }
  routerIdByKey_.reserve(keysByName_.size());
  for (const auto& [name, key] : keysByName_) routerIdByKey_.try_emplace(key.uuid, &key.routerId);
}

std::string_view Attribution::determineUUID(std::string_view source,
                                            std::string_view cachedUUID) {
  if (!source.empty()) {
    if (auto key = keyBySource_.find(source); key != keyBySource_.end()) return key->second->uuid;
  }
  if (!cachedUUID.empty()) {
    auto known = cachedKeys_.find(cachedUUID);
    if (known == cachedKeys_.end()) known = cachedKeys_.emplace(cachedUUID).first;
    return *known;
  }
  if (!onlyKey_) {
    auto only = onlyActiveKey(*agent_.store);
    if (!only) {
      // As with the stream's look-up: the connections it would place wait for a later poll.
      logLine("Failed to look up the only active key: " + only.error().message);
      agent_.counters.countFailure(FailedStep::PollAttribution);
      failed_ = true;
    }
    onlyKey_ = only ? std::move(*only) : std::nullopt;
  }
  return *onlyKey_ ? std::string_view(**onlyKey_) : std::string_view();
}

void Attribution::forgetSources() { decltype(keyBySource_)().swap(keyBySource_); }

const std::string* Attribution::knownRouterId(std::string_view uuid) const {
  auto found = routerIdByKey_.find(uuid);
  return found == routerIdByKey_.end() ? nullptr : found->second;
}

}  // namespace tarvo
