/*
 * Writes the configuration model as indented JSON through one JsonWriter, in a single forward
 * pass. Each record has its own write overload, whose sequence of calls fixes the member order in
 * the text; lists of variants choose the overload by the alternative held. The two config encoders
 * share writeDocument and differ only in where the text goes: into one returned string, or to a
 * sink piece by piece. Users supplied by a callback are pulled while the text is being written, so
 * that callback must stay usable until the encoder returns.
 */
#include "singbox/document.h"

#include <algorithm>

#include "common/json_writer.h"

namespace tarvo {

namespace {

// Members in ascending byte order, whatever order they were set in. Written member by member so
// the top-level object is not copied into a boost::json::value first.
void writeFreeForm(JsonWriter& w, const FreeFormObject& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  // Compares bytes, not numbers or letters regardless of case: "Z" comes before "a", and "a10"
  // before "a9". Only pointers move, so the object keeps its own order.
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  w.beginObject();
  for (const auto* member : members) {
    w.key(member->key());
    w.value(member->value(), true);
  }
  w.endObject();
}

void writeStrings(JsonWriter& w, std::string_view name, const std::vector<std::string>& list) {
  w.key(name).beginArray();
  for (const auto& item : list) w.string(item);
  w.endArray();
}

void write(JsonWriter& w, const LogConfig& log) {
  w.beginObject().member("level", log.Level).member("output", log.Output).endObject();
}

void write(JsonWriter& w, const DNSServer& server) {
  w.beginObject();
  if (!server.Tag.empty()) w.member("tag", server.Tag);
  w.member("address", server.Address);
  w.endObject();
}

void write(JsonWriter& w, const DNSConfig& dns) {
  w.beginObject().key("servers").beginArray();
  for (const auto& server : dns.Servers) write(w, server);
  w.endArray().member("strategy", dns.Strategy).endObject();
}

void write(JsonWriter& w, const WSTransport& transport) {
  w.beginObject().member("type", transport.Type).member("path", transport.Path).endObject();
}

void write(JsonWriter& w, const InboundTLS& tls) {
  w.beginObject()
      .member("enabled", tls.Enabled)
      .member("certificate_path", tls.CertificatePath)
      .member("key_path", tls.KeyPath)
      .endObject();
}

void write(JsonWriter& w, const ChainOutboundTLS& tls) {
  w.beginObject().member("enabled", tls.Enabled).member("server_name", tls.ServerName).endObject();
}

void write(JsonWriter& w, const VlessInbound& inbound) {
  w.beginObject()
      .member("type", inbound.Type)
      .member("listen", inbound.Listen)
      .member("listen_port", inbound.ListenPort);
  w.key("users").beginArray();
  for (const auto& user : inbound.Users) {
    w.stringObject({{"uuid", user.UUID}, {"name", user.Name}});
  }
  // These users continue the same array, after the listed ones. Each record is written before the
  // next call overwrites it. The callback is run to its end here, so a source that cannot start
  // over serves one encoding only.
  if (inbound.MoreUsers) {
    VlessUser user;
    while (inbound.MoreUsers(user)) w.stringObject({{"uuid", user.UUID}, {"name", user.Name}});
  }
  w.endArray();
  // The key is written while the argument is evaluated, before the record itself. Both stay under
  // the test, since a key without a value would break the JSON.
  if (inbound.TLS) write(w.key("tls"), *inbound.TLS);
  if (inbound.Transport) write(w.key("transport"), *inbound.Transport);
  w.member("sniff", inbound.Sniff)
      .member("sniff_override_destination", inbound.SniffOverrideDestination)
      .endObject();
}

void write(JsonWriter& w, const DirectOutbound& outbound) {
  w.beginObject().member("type", outbound.Type).member("tag", outbound.Tag);
  if (!outbound.DomainStrategy.empty()) w.member("domain_strategy", outbound.DomainStrategy);
  w.endObject();
}

void write(JsonWriter& w, const BlockOutbound& outbound) {
  w.beginObject().member("type", outbound.Type).member("tag", outbound.Tag).endObject();
}

void write(JsonWriter& w, const VlessChainOutbound& outbound) {
  w.beginObject()
      .member("type", outbound.Type)
      .member("tag", outbound.Tag)
      .member("server", outbound.Server)
      .member("server_port", outbound.ServerPort)
      .member("uuid", outbound.UUID);
  if (outbound.TLS) write(w.key("tls"), *outbound.TLS);
  if (outbound.Transport) write(w.key("transport"), *outbound.Transport);
  w.endObject();
}

// Gives free-form objects the same call shape as the records, so that the visitor in writeList can
// treat them as one more alternative.
void write(JsonWriter& w, const FreeFormObject& object) { writeFreeForm(w, object); }

void write(JsonWriter& w, const RouteRule& rule) {
  w.beginObject();
  if (!rule.DomainSuffix.empty()) writeStrings(w, "domain_suffix", rule.DomainSuffix);
  if (!rule.IPCIDR.empty()) writeStrings(w, "ip_cidr", rule.IPCIDR);
  w.member("outbound", rule.Outbound).endObject();
}

void write(JsonWriter& w, const Route& route) {
  w.beginObject();
  if (!route.Rules.empty()) {
    w.key("rules").beginArray();
    for (const auto& rule : route.Rules) write(w, rule);
    w.endArray();
  }
  w.member("final", route.Final).endObject();
}

void write(JsonWriter& w, const Experimental& experimental) {
  w.beginObject().key("clash_api").beginObject();
  w.member("external_controller", experimental.ClashAPI.ExternalController);
  w.endObject().endObject();
}

// The visitor finds only write overloads declared above this template, because argument-dependent
// lookup does not look into an unnamed namespace. The overload for a new alternative therefore
// belongs above it.
template <typename Variant>
void writeList(JsonWriter& w, std::string_view name, const std::vector<Variant>& list) {
  w.key(name).beginArray();
  for (const auto& element : list) {
    std::visit([&w](const auto& kind) { write(w, kind); }, element);
  }
  w.endArray();
}

}  // namespace

// Bytes one user takes in the indented document, beyond its two texts.
constexpr std::size_t kUserLayoutBytes = 64;

// Serves only to reserve memory, so a wrong guess costs a reallocation or some spare room and
// never changes the text. The 4096 bytes stand for everything not counted below, free-form objects
// included.
std::size_t estimateSize(const SingBoxConfig& config) {
  std::size_t bytes = 4096;
  for (const auto& inbound : config.Inbounds) {
    if (const auto* vless = std::get_if<VlessInbound>(&inbound)) {
      for (const auto& user : vless->Users) {
        // A user's layout is two brace lines of 10 and 11 bytes and two member lines of 22 and 21
        // without their texts, 64 in all. A 36-byte UUID with a 10-byte name thus adds 110.
        bytes += kUserLayoutBytes + user.UUID.size() + user.Name.size();
      }
    }
  }
  if (config.Route) {
    for (const auto& rule : config.Route->Rules) {
      // An entry sits five levels deep: 10 spaces, two quotes, a comma and a line break make 14
      // bytes, rounded up to 16. A hundred entries of 12 bytes add 2800.
      bytes += 16 * (rule.DomainSuffix.size() + rule.IPCIDR.size());
      for (const auto& item : rule.DomainSuffix) bytes += item.size();
      for (const auto& item : rule.IPCIDR) bytes += item.size();
    }
  }
  return bytes;
}

namespace {

// The one place that sets the order of the top-level members. Both lists are written even when
// empty, while "dns" and "route" vanish when unset.
void writeDocument(JsonWriter& w, const SingBoxConfig& config) {
  w.beginObject();
  write(w.key("log"), config.Log);
  if (config.DNS) write(w.key("dns"), *config.DNS);
  writeList(w, "inbounds", config.Inbounds);
  writeList(w, "outbounds", config.Outbounds);
  if (config.Route) write(w.key("route"), *config.Route);
  write(w.key("experimental"), config.Experimental);
  w.endObject();
}

}  // namespace

std::string encodeSingBoxConfig(const SingBoxConfig& config, std::size_t expectedBytes) {
  JsonWriter w(JsonWriter::Style::Indented);
  // The larger figure wins, so the default of 0 leaves the model's own estimate in force.
  w.reserve(std::max(estimateSize(config), expectedBytes));
  writeDocument(w, config);
  return w.take();
}

void encodeSingBoxConfig(const SingBoxConfig& config,
                         const std::function<void(std::string_view)>& sink,
                         std::size_t pieceBytes) {
  JsonWriter w(JsonWriter::Style::Indented);
  // A piece overshoots by at most one value: one key, or one rule's list entry.
  w.reserve(pieceBytes + pieceBytes / 8);
  // Set before the first write, so that the text leaves in pieces from the start.
  w.streamTo(sink, pieceBytes);
  writeDocument(w, config);
  // Hands over the tail, which may be too short to have gone out as a piece; without this the sink
  // would miss the end of the document.
  w.flush();
}

// Shares its writer with the free-form objects inside a config, so both follow the same member
// order.
std::string encodeFreeForm(const FreeFormObject& document) {
  JsonWriter w(JsonWriter::Style::Indented);
  writeFreeForm(w, document);
  return w.take();
}

}  // namespace tarvo
