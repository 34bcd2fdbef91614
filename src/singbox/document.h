#pragma once
// The model of sing-box's configuration document as the agent writes it, and its byte-exact
// encoding: record members in field order (some left out when empty), free-form objects with
// their members sorted by name, two-space indentation, no line break at the end.
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {

struct LogConfig {
  std::string Level;
  std::string Output;
};

struct DNSServer {
  std::string Tag;  // left out when empty
  std::string Address;
};

struct DNSConfig {
  std::vector<DNSServer> Servers;
  std::string Strategy;
};

struct RouteRule {
  std::vector<std::string> DomainSuffix;  // left out when empty
  std::vector<std::string> IPCIDR;        // left out when empty
  std::string Outbound;
};

struct Route {
  std::vector<RouteRule> Rules;  // left out when empty
  std::string Final;
};

struct VlessUser {
  std::string UUID;
  std::string Name;
};

struct InboundTLS {
  bool Enabled = false;
  std::string CertificatePath;
  std::string KeyPath;
};

struct WSTransport {
  std::string Type;
  std::string Path;
};

struct VlessInbound {
  std::string Type;
  std::string Listen;
  std::int64_t ListenPort = 0;
  std::vector<VlessUser> Users;  // always written, "[]" when empty
  // When set, more users follow Users: each call fills the one reused record and returns true,
  // or returns false at the end. The regeneration writes the store's rows through it so that
  // no list of every key is held beside the document's text.
  std::function<bool(VlessUser&)> MoreUsers;
  std::optional<InboundTLS> TLS;
  std::optional<WSTransport> Transport;
  bool Sniff = false;
  bool SniffOverrideDestination = false;
};

struct DirectOutbound {
  std::string Type;
  std::string Tag;
  std::string DomainStrategy;  // left out when empty
};

struct BlockOutbound {
  std::string Type;
  std::string Tag;
};

struct ChainOutboundTLS {
  bool Enabled = false;
  std::string ServerName;
};

struct VlessChainOutbound {
  std::string Type;
  std::string Tag;
  std::string Server;
  std::int64_t ServerPort = 0;
  std::string UUID;
  std::optional<ChainOutboundTLS> TLS;
  std::optional<WSTransport> Transport;
};

// A free-form object: exactly the members its builder sets, written sorted by name.
using FreeFormObject = boost::json::object;

using Inbound = std::variant<VlessInbound, FreeFormObject>;
using Outbound = std::variant<DirectOutbound, BlockOutbound, VlessChainOutbound, FreeFormObject>;

struct ClashAPI {
  std::string ExternalController;
};

struct Experimental {
  tarvo::ClashAPI ClashAPI;
};

struct SingBoxConfig {
  LogConfig Log;
  std::optional<DNSConfig> DNS;
  std::vector<Inbound> Inbounds;
  std::vector<Outbound> Outbounds;
  std::optional<tarvo::Route> Route;
  tarvo::Experimental Experimental;
};

// Two-space indented, no trailing line break. Deterministic: same model, same bytes.
// `expectedBytes` reserves the text up front when the caller knows its likely size (users
// written through MoreUsers are not in the model's own estimate).
std::string encodeSingBoxConfig(const SingBoxConfig& config, std::size_t expectedBytes = 0);
// The same bytes handed to `sink` in pieces of about `pieceBytes` (a piece ends where a value
// or member starts once the text reaches that size), so that the whole text is never held.
void encodeSingBoxConfig(const SingBoxConfig& config,
                         const std::function<void(std::string_view)>& sink,
                         std::size_t pieceBytes);
// A free-form document (the router document) by the same layout rules.
std::string encodeFreeForm(const FreeFormObject& document);

}  // namespace tarvo
