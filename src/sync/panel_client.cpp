#include "sync/panel_client.h"

#include <chrono>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "core/version.h"
#include "sync/panel_settings.h"
#include "sync/users_answer.h"

namespace tarvo {
namespace {

constexpr std::chrono::seconds kCallTimeout{10};
constexpr std::chrono::seconds kHeartbeatTimeout{5};

// Paths are appended to the base URL exactly as written: a base ending in "/" gives "//".
std::string nodeUrl(const Config& config, std::string_view call) {
  return config.Pelmar.URL + "/api/plek/" + config.Pelmar.ServerID + "/" + std::string(call);
}

HttpRequest jsonPost(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = kCallTimeout;
  // The body of an answer is read only to report a refusal; its head is enough.
  request.bodyLimit = kErrorBodyLimit;
  // Lets an answer longer than the limit come back cut, with its status, instead of failing the
  // call.
  request.truncateBody = true;
  return request;
}

// A decoded answer is read up to `bodyLimit`; an error answer is cut there, and an answer of
// 200 that goes past it fails.
HttpRequest get(std::string url, std::size_t bodyLimit) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = kCallTimeout;
  request.bodyLimit = bodyLimit;
  request.truncateBody = true;
  return request;
}

std::unexpected<Error> tooLarge(std::string_view url, std::size_t limit) {
  return fail("Get \"" + std::string(url) + "\": answer body exceeds " + std::to_string(limit) +
              " bytes");
}

std::string registrationBody(const Config& config) {
  JsonWriter json;
  json.beginObject()
      .member("capacity", 1000)
      .member("domain", config.SingBox.Domain)
      .member("ip", config.SingBox.ServerIP)
      .member("port", config.SingBox.ServerPort)
      .member("server_id", config.Pelmar.ServerID)
      .member("type", "tarvo-agent")
      .member("version", kVersion)
      .endObject();
  return json.take();
}

// Needs both the flag and the donor record: a donor flag without a record is logged as EXIT, which
// also keeps the dereference valid.
void logCascadeMode(const SingBoxSection& singbox) {
  if (singbox.IsDonor && singbox.Donor) {
    logf("DEBUG: Server is CASCADE, target: {}:{} (domain: {})", singbox.Donor->IP,
         singbox.Donor->Port, singbox.Donor->Domain);
  } else {
    logLine("DEBUG: Server is EXIT (direct mode)");
  }
}

}  // namespace

// Only status 200 counts as registered. The error text carries the answer's body, already cut to
// kErrorBodyLimit by the request.
Result<void> registerServer(const Config& config) {
  logLine("DEBUG: Registering server with Pelmar...");
  auto answer =
      httpFetch(jsonPost(config.Pelmar.URL + "/api/plek/register", registrationBody(config)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return fail("registration failed: " + answer->body);
  return {};
}

namespace {

Result<void> pullSettings(Agent& agent) {
  logLine("DEBUG: Fetching configuration from Pelmar panel...");
  const auto current = agent.config.load();
  const std::string url = nodeUrl(*current, "config");
  logLine("DEBUG: Requesting URL: " + url);
  auto answer = httpFetch(get(url, kSettingsAnswerLimit));
  if (!answer) return wrap("HTTP request failed: ", answer.error());
  logf("DEBUG: Response status: {}", answer->status);
  if (answer->status != 200) {
    logLine("DEBUG: Response body: " + answer->body.substr(0, kErrorBodyLimit));
    return fail("failed to fetch config: status " + std::to_string(answer->status));
  }
  // Checked before decoding, since the body's end is missing. It comes after the status check, so
  // a long error page is reported by its status.
  if (answer->truncated) return wrap("HTTP request failed: ", tooLarge(url, kSettingsAnswerLimit).error());
  auto settings = decodeServerConfigResponse(answer->body);
  if (!settings) return std::unexpected(settings.error());

  // Apply and write under one lock: overlapping pulls each publish and write a whole record.
  std::lock_guard settingsLock(agent.settingsLock);
  // Loaded again under the lock: the config read before the request may be up to a whole call
  // timeout old, and building on it would undo what another pull published meanwhile.
  Config next = *agent.config.load();
  applyServerSettings(next.SingBox, *settings);
  logCascadeMode(next.SingBox);
  // Published before it is saved, so a failed write still leaves the new settings in use in memory
  // while the pull returns an error.
  agent.config.publish(next);
  if (auto written = saveConfig(next, agent.paths.configFile); !written) {
    return wrap("failed to write config: ", written.error());
  }
  logLine("DEBUG: Configuration updated successfully from panel");
  return {};
}

}  // namespace

// Wraps the pull so that each of its return paths is counted exactly once; a config file that
// cannot be written counts as a failed settings call too.
Result<void> updateConfigFromPanel(Agent& agent) {
  auto pulled = pullSettings(agent);
  agent.counters.countPanelCall(PanelCall::Settings, pulled.has_value());
  return pulled;
}

Result<UserSpool> fetchUsersFromPelmar(const Config& config,
                                       const std::filesystem::path& spoolDirectory) {
  const std::string url = nodeUrl(config, "users");
  // One file per spelling of "users" in the answer: one in practice.
  std::vector<UserSpool> lists;
  // Creates files until index `at` exists: with none yet, at = 1 creates both 0 and 1. The pointer
  // goes into the vector, so a later call that adds a file may invalidate it; use it at once.
  auto list = [&](std::size_t at) -> Result<UserSpool*> {
    while (lists.size() <= at) {
      auto created = UserSpool::create(spoolDirectory);
      if (!created) return std::unexpected(created.error());
      lists.push_back(std::move(*created));
    }
    return &lists[at];
  };
  UsersAnswerDecoder decoder({
      .add = [&list](std::size_t at, const User& user) -> Result<void> {
        auto spool = list(at);
        if (!spool) return std::unexpected(spool.error());
        return (*spool)->append(user);
      },
      .restart = [&list](std::size_t at) -> Result<void> {
        auto spool = list(at);
        if (!spool) return std::unexpected(spool.error());
        return (*spool)->clear();
      },
  });
  auto refused = [](long status) {
    return fail("failed to fetch users: status " + std::to_string(status));
  };
  std::size_t received = 0;
  auto status = httpStream(
      get(url, kUsersAnswerLimit),
      [&](std::string_view piece) -> Result<void> {
        received += piece.size();
        // Tested on the running total before the piece is decoded, so the piece that crosses the
        // limit adds no keys.
        if (received > kUsersAnswerLimit) return tooLarge(url, kUsersAnswerLimit);
        return decoder.feed(piece);
      },
      {},
      // A refusal's body is not read.
      [&refused](long status) -> Result<void> {
        if (status != 200) return refused(status);
        return {};
      });
  if (!status) return std::unexpected(status.error());
  // Asked again on the final status, so that the decoder is finished only after a 200.
  if (*status != 200) return refused(*status);
  // Gives the index of the list that counts, or nothing. For nothing, lists.size() asks for one
  // file past the last: with one file spooled, list(1) creates a second, empty one, and the keys
  // in file 0 are not returned.
  auto counted = decoder.finish();
  if (!counted) return std::unexpected(counted.error());
  // An answer without a list is an empty list; a list without keys has no file yet.
  auto answer = list(counted->value_or(lists.size()));
  if (!answer) return std::unexpected(answer.error());
  return std::move(**answer);
}

// Parses the payload first, so that it is embedded as a JSON value and not as a quoted string;
// text that does not parse fails before any request. The error's second field is true for an
// outage: no answer at all, or a gateway status such as 503. A 400 or 500 gives false.
std::expected<void, EventSendError> sendToPelmar(const Config& config, std::string_view action,
                                                 std::string_view payload) {
  auto value = parseJson(payload);
  if (!value) return std::unexpected(EventSendError{"invalid event payload: " + value.error().message});
  JsonWriter json;
  json.beginObject().member("action", action).key("payload");
  json.value(*value, /*sortMembers=*/false);
  // Unix seconds at the time of this attempt, so sending the same event again carries a newer
  // timestamp.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  json.member("timestamp", std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(now).count()})
      .endObject();

  auto answer = httpFetch(jsonPost(nodeUrl(config, "events"), json.take()));
  if (!answer) return std::unexpected(EventSendError{answer.error().message, true});
  if (answer->status == 200) return {};
  // A gateway in front of the panel failing is an outage, not the panel refusing the event.
  const bool gateway = answer->status == 502 || answer->status == 503 || answer->status == 504;
  return std::unexpected(EventSendError{"sync failed: " + answer->body, gateway});
}

HttpRequest heartbeatRequest(const Config& config) {
  HttpRequest request;
  request.method = "POST";
  request.url = nodeUrl(config, "heartbeat");
  request.timeout = kHeartbeatTimeout;
  request.bodyLimit = 0;
  request.truncateBody = true;
  return request;
}

Result<void> sendHeartbeat(const Config& config) {
  auto answer = httpFetch(heartbeatRequest(config));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace tarvo
