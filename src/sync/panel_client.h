#pragma once
// The panel's HTTP protocol from the node's side: registration, the settings and key pulls,
// events and heartbeats. No credentials: the panel knows the node by its server id in the path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "config/config.h"
#include "core/agent.h"
#include "database/user_spool.h"

namespace tarvo {

// The most of an answer body that is read: the key list (a typical key is ~220 bytes of JSON, so
// 1M keys are ~212 MiB and fit; it is decoded as it arrives into a file, so this bounds the file
// and the time taken, not memory), the settings answer, and error bodies, which are cut at their
// limit.
inline constexpr std::size_t kUsersAnswerLimit = 256u << 20;
inline constexpr std::size_t kSettingsAnswerLimit = 1u << 20;
inline constexpr std::size_t kErrorBodyLimit = 64u << 10;

// POST <url>/api/plek/register; success on 200 exactly.
Result<void> registerServer(const Config& config);

// GET <url>/api/plek/<id>/config: applies the answer to a new configuration record, publishes
// it as one snapshot and rewrites the configuration file. Nothing changes when the pull fails
// before the apply.
Result<void> updateConfigFromPanel(Agent& agent);

// GET <url>/api/plek/<id>/users: the panel's key list in its order, decoded as it arrives into a
// file in `spoolDirectory` (the database's). An answer that breaks off or does not decode is an
// error, whatever keys came before the fault.
Result<UserSpool> fetchUsersFromPelmar(const Config& config,
                                       const std::filesystem::path& spoolDirectory);

// How an event send failed: `transient` when the panel was not reached or answered 502, 503 or
// 504 (the event is due again without counting an attempt).
struct EventSendError {
  std::string message;
  bool transient = false;
};
// POST <url>/api/plek/<id>/events with {"action","payload","timestamp"}; success on 200 exactly.
std::expected<void, EventSendError> sendToPelmar(const Config& config, std::string_view action,
                                                 std::string_view payload);

// POST <url>/api/plek/<id>/heartbeat, empty body, 5 s; any answer counts as sent.
Result<void> sendHeartbeat(const Config& config);
// The request sendHeartbeat sends, its time limit among it.
HttpRequest heartbeatRequest(const Config& config);

}  // namespace tarvo
