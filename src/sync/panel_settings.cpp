/*
 * Turns the body of the panel's settings answer into a ServerConfigResponse and copies that onto
 * the node's sing-box section. Decoding yields either a complete answer or an error and touches no
 * configuration, so the apply step is meant to run only after a successful decode. Applying
 * overwrites some settings outright and lets others fall back to the node's own value, then to a
 * default.
 */
#include "sync/panel_settings.h"

#include "common/json_read.h"

namespace tarvo {
namespace {

Result<DonorTarget> decodeDonorTarget(const boost::json::object& object) {
  DonorTarget donor;
  JsonObjectReader reader(object);
  reader.read("type", donor.Type)
      .read("ip", donor.IP)
      .read("port", donor.Port)
      .read("uuid", donor.UUID)
      .read("domain", donor.Domain)
      .read("ws_path", donor.WSPath)
      .read("public_key", donor.PublicKey)
      .read("server_name", donor.ServerName)
      .read("short_id", donor.ShortID);
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  return donor;
}

}  // namespace

Result<ServerConfigResponse> decodeServerConfigResponse(std::string_view body) {
  auto parsed = parseJsonBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  ServerConfigResponse answer;
  JsonObjectReader reader(*parsed);
  reader.read("server_id", answer.ServerID)
      .read("server_ip", answer.ServerIP)
      .read("server_port", answer.ServerPort)
      .read("domain", answer.Domain)
      .read("cert_path", answer.CertPath)
      .read("key_path", answer.KeyPath)
      .read("ws_path", answer.WSPath)
      .read("max_users", answer.MaxUsers)
      .read("agent_port", answer.AgentPort)
      .read("is_donor", answer.IsDonor);
  const boost::json::object* donor = reader.object("donor_target");
  reader.read("max_blocked", answer.MaxBlocked);
  // The chained reads are not checked one by one: this single test covers them all, before the
  // donor is decoded. The donor pointer refers into the parsed body, which must stay alive until
  // then.
  if (auto ok = reader.result(); !ok) return std::unexpected(ok.error());
  if (donor != nullptr) {
    auto decoded = decodeDonorTarget(*donor);
    if (!decoded) return std::unexpected(decoded.error());
    answer.Donor = std::move(*decoded);
  }
  return answer;
}

void applyServerSettings(SingBoxSection& singbox, const ServerConfigResponse& answer) {
  singbox.ServerIP = answer.ServerIP;
  singbox.ServerPort = answer.ServerPort;
  singbox.Domain = answer.Domain;
  // With both paths empty and the domain node.example.com, the certificate becomes
  // /etc/letsencrypt/live/node.example.com/fullchain.pem. Once filled in, it stays until the panel
  // names another, even if the domain changes.
  if (!answer.CertPath.empty()) {
    singbox.CertPath = answer.CertPath;
  } else if (singbox.CertPath.empty()) {
    singbox.CertPath = "/etc/letsencrypt/live/" + answer.Domain + "/fullchain.pem";
  }
  if (!answer.KeyPath.empty()) {
    singbox.KeyPath = answer.KeyPath;
  } else if (singbox.KeyPath.empty()) {
    singbox.KeyPath = "/etc/letsencrypt/live/" + answer.Domain + "/privkey.pem";
  }
  if (!answer.WSPath.empty()) {
    singbox.WSPath = answer.WSPath;
  } else if (singbox.WSPath.empty()) {
    singbox.WSPath = "/ws";
  }
  singbox.IsDonor = answer.IsDonor;
  // An answer without a donor clears the one the node had.
  singbox.Donor = answer.Donor;
  singbox.MaxBlocked = answer.MaxBlocked;
}

}  // namespace tarvo
