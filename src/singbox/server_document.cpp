/*
 * Assembles the sing-box server model from settings, keys and block lists. The public overloads
 * differ only in how the keys arrive, as a list or as a callback, and meet in one builder. That
 * builder picks the node mode once and uses it both for the optional chain outbound and for the
 * route's final tag, so the two agree.
 */
#include "singbox/server_document.h"

#include "core/paths.h"

namespace tarvo {

namespace {

// Shared by both chain builders and the route's final tag; a different spelling in one place would
// leave the route naming an outbound that is not there.
constexpr const char* kChainTag = "proxy-chain";

std::string pathOrDefault(const std::string& path) { return path.empty() ? "/ws" : path; }

// Users come from `keys` or from `moreKeys`; the callers here fill one and leave the other empty.
VlessInbound buildInbound(const SingBoxSection& settings, std::vector<ActiveKey> keys,
                          std::function<bool(VlessUser&)> moreKeys) {
  VlessInbound inbound;
  inbound.Type = "vless";
  inbound.Listen = "0.0.0.0";
  inbound.ListenPort = settings.ServerPort;
  inbound.Users.reserve(keys.size());
  for (auto& key : keys) {
    inbound.Users.push_back(VlessUser{std::move(key.UUID), std::move(key.RouterName)});
  }
  inbound.MoreUsers = std::move(moreKeys);
  inbound.TLS = InboundTLS{true, settings.CertPath, settings.KeyPath};
  inbound.Transport = WSTransport{"ws", pathOrDefault(settings.WSPath)};
  inbound.Sniff = true;
  // Sniffing reads the domain from the traffic, so domain rules can match a connection that
  // arrived with only an IP address; the override makes that domain the destination too.
  inbound.SniffOverrideDestination = true;
  return inbound;
}

// REALITY with the XTLS vision flow; a free-form object, so it is written sorted by member name.
FreeFormObject buildRealityChain(const DonorTarget& donor) {
  boost::json::object reality;
  reality["enabled"] = true;
  reality["public_key"] = donor.PublicKey;
  reality["short_id"] = donor.ShortID;

  // sing-box refuses a REALITY client without uTLS, so this block has to stay enabled.
  boost::json::object utls;
  utls["enabled"] = true;
  utls["fingerprint"] = "chrome";

  boost::json::object tls;
  tls["enabled"] = true;
  tls["reality"] = std::move(reality);
  tls["server_name"] = donor.ServerName;
  tls["utls"] = std::move(utls);

  FreeFormObject outbound;
  // The vision flow runs over plain TCP with TLS, which is why this outbound has no transport,
  // unlike the WebSocket chain.
  outbound["flow"] = "xtls-rprx-vision";
  outbound["server"] = donor.IP;
  outbound["server_port"] = donor.Port;
  outbound["tag"] = kChainTag;
  outbound["tls"] = std::move(tls);
  outbound["type"] = "vless";
  outbound["uuid"] = donor.UUID;
  return outbound;
}

// Dials the donor by IP, while its domain goes only into the TLS server name.
VlessChainOutbound buildWebSocketChain(const DonorTarget& donor) {
  VlessChainOutbound outbound;
  outbound.Type = "vless";
  outbound.Tag = kChainTag;
  outbound.Server = donor.IP;
  outbound.ServerPort = donor.Port;
  outbound.UUID = donor.UUID;
  outbound.TLS = ChainOutboundTLS{true, donor.Domain};
  outbound.Transport = WSTransport{"ws", pathOrDefault(donor.WSPath)};
  return outbound;
}

// An empty list adds no rule, as a rule without conditions would be invalid. With an empty
// blacklist, two MAX domains and one range, the result is two rules: domains, then addresses.
std::vector<RouteRule> buildRules(const BlockLists& lists) {
  std::vector<RouteRule> rules;
  if (!lists.blacklist.empty()) rules.push_back(RouteRule{lists.blacklist, {}, "block"});
  if (!lists.maxDomains.empty()) rules.push_back(RouteRule{lists.maxDomains, {}, "block"});
  if (!lists.maxIPs.empty()) rules.push_back(RouteRule{{}, lists.maxIPs, "block"});
  return rules;
}

SingBoxConfig buildConfig(const SingBoxSection& settings, std::vector<ActiveKey> keys,
                          std::function<bool(VlessUser&)> moreKeys, const BlockLists& lists) {
  SingBoxConfig config;
  config.Log = LogConfig{"info", "/var/log/sing-box.log"};
  config.DNS = DNSConfig{{DNSServer{"", "8.8.8.8"}, DNSServer{"", "1.1.1.1"}}, "ipv4_only"};

  config.Inbounds.reserve(1);
  config.Inbounds.emplace_back(buildInbound(settings, std::move(keys), std::move(moreKeys)));

  const NodeMode mode = chooseNodeMode(settings);
  config.Outbounds.reserve(3);
  config.Outbounds.emplace_back(DirectOutbound{"direct", "direct", "ipv4_only"});
  config.Outbounds.emplace_back(BlockOutbound{"block", "block"});
  // The dereferences of Donor rely on chooseNodeMode returning a cascade mode only when Donor is
  // set.
  switch (mode) {
    case NodeMode::Exit:
      break;
    case NodeMode::CascadeReality:
      config.Outbounds.emplace_back(buildRealityChain(*settings.Donor));
      break;
    case NodeMode::CascadeWebSocket:
      config.Outbounds.emplace_back(buildWebSocketChain(*settings.Donor));
      break;
  }

  config.Route = Route{buildRules(lists), mode == NodeMode::Exit ? "direct" : kChainTag};
  config.Experimental.ClashAPI.ExternalController = std::string(kControllerAddress);
  return config;
}

}  // namespace

// The type comparison is exact: "Vormi" or an empty type gives CascadeWebSocket.
NodeMode chooseNodeMode(const SingBoxSection& settings) {
  if (!settings.IsDonor || !settings.Donor) return NodeMode::Exit;
  return settings.Donor->Type == "vormi" ? NodeMode::CascadeReality : NodeMode::CascadeWebSocket;
}

// Copies just the two fields the document needs, keeping the order of `users`.
SingBoxConfig buildServerConfig(const SingBoxSection& settings, const std::vector<User>& users,
                                const BlockLists& lists) {
  std::vector<ActiveKey> keys;
  keys.reserve(users.size());
  for (const auto& user : users) keys.push_back(ActiveKey{user.UUID, user.RouterName});
  return buildServerConfig(settings, std::move(keys), lists);
}

SingBoxConfig buildServerConfig(const SingBoxSection& settings, std::vector<ActiveKey> keys,
                                const BlockLists& lists) {
  return buildConfig(settings, std::move(keys), {}, lists);
}

// The callback is stored, not run, here, so whatever it refers to must live until encoding ends.
SingBoxConfig buildServerConfig(const SingBoxSection& settings,
                                std::function<bool(VlessUser&)> keys, const BlockLists& lists) {
  return buildConfig(settings, {}, std::move(keys), lists);
}

}  // namespace tarvo
