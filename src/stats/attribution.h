#pragma once
// The attribution of one poll's connections to keys: the log stream's addresses, the cache's
// keys and the only active key.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "core/agent.h"
#include "database/key_lookup.h"
#include "logstream/reader.h"

namespace tarvo {

// Works out which key each connection of one poll belongs to. Built once per poll: it copies
// the stream entries it may use (updated within the stream's entry lifetime) under the read
// lock, releases it, and looks their router names up in one scan of the key table.
class Attribution {
 public:
  Attribution(Agent& agent, const LogStreamReader& stream, TimePoint now);
  // The key of a connection from `sourceIP`: the stream's match by that address first, then
  // the key that `cachedUUID` names (a connection id never changes user), then the only active
  // key. Empty when none applies. The text stays valid as long as this object.
  std::string_view determineUUID(std::string_view sourceIP, std::string_view cachedUUID);
  // Frees the stream's addresses once every connection is placed (determineUUID is not called
  // again); the keys and router ids stay.
  void forgetSources();

  // The router id of a key placed through the stream, or nullptr when this poll does not know it.
  const std::string* knownRouterId(std::string_view uuid) const;
  // Whether a key look-up failed (logged and counted): connections it would have placed are not.
  bool failed() const { return failed_; }

 private:
  Agent& agent_;
  bool failed_ = false;
  std::unordered_map<std::string, const NamedKey*, TextHash, std::equal_to<>> keyBySource_;
  NamedKeys keysByName_;
  std::unordered_map<std::string_view, const std::string*> routerIdByKey_;  // into keysByName_
  NameSet cachedKeys_;  // one copy of each key that only the cache names
  std::optional<std::optional<std::string>> onlyKey_;  // looked up once, when first needed
};

}  // namespace tarvo
