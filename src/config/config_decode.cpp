// Decoding the configuration YAML into the record.
//
// yaml-cpp hands back untyped nodes, so the typing rules live here: plain scalars are resolved
// as YAML 1.2 readers do (only true/false are booleans; integers also in 0x, 0o, 0b and legacy
// 0-prefixed octal form), quoted scalars are always text, and a value that does not suit its
// key fails with the value's line number.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/yaml_quotes.h"

namespace tarvo {
namespace {

// yaml-cpp expands a written !!int to the long form tag:yaml.org,2002:int, so explicit tags are
// compared with this prefix plus the short name.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kPlainTag = "?";     // plain scalar, type left to the schema
constexpr std::string_view kNonPlainTag = "!";  // quoted or block scalar: always text

// Overflow is kept apart from NotInt so that shortTag can still call a number that is too large
// !!int, while decodeInt refuses both.
enum class IntForm { NotInt, Fits, Overflow };

// Integer forms accepted for a plain scalar: optional sign, then decimal, 0x hex, 0o or
// legacy leading-0 octal, or 0b binary; underscores are digit separators.
IntForm parseInteger(std::string_view text, std::int64_t& out) {
  std::string digits;
  // Separators are dropped wherever they stand: 1_000 reads as 1000, and a lone _ leaves nothing,
  // which is NotInt below.
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view s = digits;
  bool negative = false;
  // The sign comes off before the base prefix is looked at, so -0x10 is -16. A second sign stays
  // in the text and fails as a digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone 0 skips this and stays decimal. In 0755 the leading 0 selects base 8 and the value is
  // 493; in 08 the digit 8 does not fit base 8, so the text is NotInt.
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);  // legacy 0755-style octal
        break;
    }
  }
  // Nothing is left of an empty text, a bare sign or a bare prefix such as 0x.
  if (s.empty()) return IntForm::NotInt;
  // The negative side reaches one further: a magnitude of 2^63 is allowed after a minus, but 2^63
  // - 1 is the most without one.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  // Overflow is noted and the loop goes on, because a later character that is no digit still makes
  // the whole text NotInt.
  bool overflow = false;
  for (char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return IntForm::NotInt;
    }
    if (digit >= base) return IntForm::NotInt;
    // Tests magnitude * base + digit > limit without computing it, since the product itself could
    // wrap. With the positive limit 9223372036854775807 and magnitude 922337203685477580, a final
    // 7 gives (limit - 7) / 10 = 922337203685477580 and passes; a final 8 gives ...579 and
    // overflows.
    if (overflow || magnitude > (limit - digit) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  if (overflow) return IntForm::Overflow;
  // The negation is done unsigned because 2^63 has no positive int64 counterpart; 0 - 2^63 wraps
  // to 2^63, which converts to the smallest int64. `out` is written here alone, so the other
  // results leave it untouched.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntForm::Fits;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?  or the infinity and NaN words.
bool isFloat(std::string_view s) {
  for (std::string_view word : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == word) return true;
    // A sign is allowed before the infinity words but not before the NaN words: -.inf is a float,
    // -.nan stays text.
    if (word[1] != 'n' && word[1] != 'N' && s.size() == word.size() + 1 &&
        (s[0] == '+' || s[0] == '-') && s.substr(1) == word) {
      return true;
    }
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    // An e must be followed by digits, so 1e and 1e+ are text.
    if (!isDigits(exponent)) return false;
  }
  const auto dot = mantissa.find('.');
  // Plain digits pass as a float too, so a caller that wants to tell the two apart must try
  // parseInteger first. 08, which is no integer, counts as a float here.
  if (dot == std::string_view::npos) return isDigits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  // One side of the dot may be empty but not both: .5 and 1. are floats, a single dot is not.
  if (whole.empty()) return isDigits(fraction);
  return isDigits(whole) && (fraction.empty() || isDigits(fraction));
}

bool isTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

bool hasTag(const YAML::Node& node, std::string_view name) {
  const std::string& tag = node.Tag();
  // With the length fixed to the sum of both parts, prefix and name cannot overlap or leave a gap,
  // so this equals comparing with the joined string without building it.
  return tag.size() == kTagPrefix.size() + name.size() && tag.starts_with(kTagPrefix) &&
         tag.ends_with(name);
}

// Definedness is tested first because the later questions make sense only for a node that exists.
// A scalar tagged !!null counts as null whatever its text says.
bool isNull(const YAML::Node& node) {
  return !node.IsDefined() || node.IsNull() || (node.IsScalar() && hasTag(node, "null"));
}

// The type name the node would be read as, in the short "!!str" form, for error texts.
std::string shortTag(const YAML::Node& node) {
  if (isNull(node)) return "!!null";
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  const std::string& tag = node.Tag();
  if (tag == kNonPlainTag) return "!!str";
  if (tag == kPlainTag) {
    const std::string& v = node.Scalar();
    std::int64_t ignored = 0;
    // The order decides the answer: every decimal integer would also pass isFloat, so integers are
    // tried before floats. An overflowing integer is still reported as !!int.
    if (isTrue(v) || isFalse(v)) return "!!bool";
    if (parseInteger(v, ignored) != IntForm::NotInt) return "!!int";
    if (isFloat(v)) return "!!float";
    return "!!str";
  }
  if (tag.starts_with(kTagPrefix)) return "!!" + tag.substr(kTagPrefix.size());
  return tag;
}

// yaml-cpp counts lines from zero, people from one.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// "yaml: line 3: cannot unmarshal !!str `443` into int64"; long values are shortened.
std::unexpected<Error> mismatch(const YAML::Node& node, std::string_view into) {
  std::string shown;
  if (node.IsScalar()) {
    std::string value = node.Scalar();
    // Up to 10 bytes are shown whole, as 7 bytes plus the dots are just as long. The cut starts at
    // byte 7 and moves back while the first dropped byte is a UTF-8 continuation byte, so no
    // character is split.
    if (value.size() > 10) {
      std::size_t cut = 7;
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      value = value.substr(0, cut) + "...";
    }
    shown = " `" + value + "`";
  }
  return fail("yaml: line " + std::to_string(lineOf(node)) + ": cannot unmarshal " +
              shortTag(node) + shown + " into " + std::string(into));
}

// Takes the text of a scalar with whatever tag, so an unquoted port: 8080 gives "8080" and 0123
// keeps its zero. What fails is a mapping or a sequence.
Result<void> decodeText(const YAML::Node& node, std::string& out) {
  if (isNull(node)) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) return mismatch(node, "string");
  out = node.Scalar();
  return {};
}

Result<void> decodeInt(const YAML::Node& node, std::int64_t& out) {
  if (isNull(node)) {
    out = 0;
    return {};
  }
  // The plain tag or an explicit !!int is required, so a quoted "443" is refused although its
  // characters are digits, while !!int "443" is taken.
  if (node.IsScalar() && (node.Tag() == kPlainTag || hasTag(node, "int"))) {
    std::int64_t value = 0;
    if (parseInteger(node.Scalar(), value) == IntForm::Fits) {
      out = value;
      return {};
    }
  }
  return mismatch(node, "int64");
}

Result<void> decodeBool(const YAML::Node& node, bool& out) {
  if (isNull(node)) {
    out = false;
    return {};
  }
  // As in decodeInt, a quoted "true" is text and is refused unless it is tagged !!bool. Words such
  // as yes fall through to the mismatch.
  if (node.IsScalar() && (node.Tag() == kPlainTag || hasTag(node, "bool"))) {
    if (isTrue(node.Scalar())) {
      out = true;
      return {};
    }
    if (isFalse(node.Scalar())) {
      out = false;
      return {};
    }
  }
  return mismatch(node, "bool");
}

// A single scalar is not taken as a list of one, and a null item becomes an empty string. After a
// failure `out` holds the items read so far; parseConfig then discards the whole record.
Result<void> decodeTextList(const YAML::Node& node, std::vector<std::string>& out) {
  out.clear();
  if (isNull(node)) return {};
  if (!node.IsSequence()) return mismatch(node, "[]string");
  for (const YAML::Node& item : node) {
    std::string text;
    if (auto r = decodeText(item, text); !r) return r;
    out.push_back(std::move(text));
  }
  return {};
}

using KeyHandler = std::function<Result<void>(std::string_view key, const YAML::Node& value)>;

// Walks a mapping (null counts as empty), giving each scalar key to `onKey`. A key written
// twice is refused, since silently taking one of them would hide an operator's mistake.
Result<void> decodeMapping(const YAML::Node& node, std::string_view into, const KeyHandler& onKey) {
  if (isNull(node)) return {};
  if (!node.IsMap()) return mismatch(node, into);
  // Maps each key's text to the line of its first use, for the error text. Quoting makes no
  // difference: port and "port" are the same key here.
  std::map<std::string, int, std::less<>> seenAt;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    // A null, list or mapping used as a key is passed over together with its value.
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    // Checked before the handler sees the key, so repeating a key that no handler knows is refused
    // as well.
    if (auto [it, inserted] = seenAt.emplace(name, lineOf(key)); !inserted) {
      return fail("yaml: line " + std::to_string(lineOf(key)) + ": mapping key \"" + name +
                  "\" already defined at line " + std::to_string(it->second));
    }
    if (auto r = onKey(name, entry.second); !r) return r;
  }
  return {};
}

Result<void> decodeDonor(const YAML::Node& node, std::optional<DonorTarget>& out) {
  // Null and an empty mapping differ: null leaves no donor, while {} gives a donor whose fields
  // are all at their defaults. The record is filled aside and moved in at the end, so a failure
  // leaves `out` empty.
  out.reset();
  if (isNull(node)) return {};
  DonorTarget donor;
  auto r = decodeMapping(node, "DonorTarget", [&](std::string_view key, const YAML::Node& v) {
    if (key == "type") return decodeText(v, donor.Type);
    if (key == "ip") return decodeText(v, donor.IP);
    if (key == "port") return decodeInt(v, donor.Port);
    if (key == "uuid") return decodeText(v, donor.UUID);
    if (key == "domain") return decodeText(v, donor.Domain);
    if (key == "ws_path") return decodeText(v, donor.WSPath);
    if (key == "public_key") return decodeText(v, donor.PublicKey);
    if (key == "server_name") return decodeText(v, donor.ServerName);
    if (key == "short_id") return decodeText(v, donor.ShortID);
    // Unknown keys are accepted and ignored. The type is spelled out because all returns of the
    // lambda must deduce the same one; a bare {} would not compile.
    return Result<void>{};
  });
  if (!r) return r;
  out = std::move(donor);
  return {};
}

// Keys missing from the file leave their fields as they were, which is empty in the fresh record
// parseConfig passes down. The port is text here, unlike server_port of the singbox section.
Result<void> decodeServer(const YAML::Node& node, ServerSection& s) {
  return decodeMapping(node, "ServerSection", [&](std::string_view key, const YAML::Node& v) {
    if (key == "port") return decodeText(v, s.Port);
    if (key == "whitelist_ips") return decodeTextList(v, s.WhitelistIPs);
    if (key == "tls_cert") return decodeText(v, s.TLSCert);
    if (key == "tls_key") return decodeText(v, s.TLSKey);
    if (key == "client_ca") return decodeText(v, s.ClientCA);
    if (key == "api_token") return decodeText(v, s.APIToken);
    return Result<void>{};
  });
}

Result<void> decodeSingBox(const YAML::Node& node, SingBoxSection& s) {
  return decodeMapping(node, "SingBoxSection", [&](std::string_view key, const YAML::Node& v) {
    if (key == "config_path") return decodeText(v, s.ConfigPath);
    if (key == "binary_path") return decodeText(v, s.BinaryPath);
    if (key == "server_ip") return decodeText(v, s.ServerIP);
    if (key == "server_port") return decodeInt(v, s.ServerPort);
    if (key == "domain") return decodeText(v, s.Domain);
    if (key == "cert_path") return decodeText(v, s.CertPath);
    if (key == "key_path") return decodeText(v, s.KeyPath);
    if (key == "ws_path") return decodeText(v, s.WSPath);
    if (key == "is_donor") return decodeBool(v, s.IsDonor);
    if (key == "donor_target") return decodeDonor(v, s.Donor);
    if (key == "max_blocked") return decodeBool(v, s.MaxBlocked);
    return Result<void>{};
  });
}

Result<void> decodePelmar(const YAML::Node& node, PelmarSection& s) {
  return decodeMapping(node, "PelmarSection", [&](std::string_view key, const YAML::Node& v) {
    if (key == "url") return decodeText(v, s.URL);
    if (key == "server_id") return decodeText(v, s.ServerID);
    return Result<void>{};
  });
}

Result<void> decodeDatabase(const YAML::Node& node, DatabaseSection& s) {
  return decodeMapping(node, "DatabaseSection", [&](std::string_view key, const YAML::Node& v) {
    if (key == "path") return decodeText(v, s.Path);
    return Result<void>{};
  });
}

Result<void> decodeConfig(const YAML::Node& root, Config& config) {
  return decodeMapping(root, "Config", [&](std::string_view key, const YAML::Node& v) {
    if (key == "server") return decodeServer(v, config.Server);
    if (key == "singbox") return decodeSingBox(v, config.SingBox);
    if (key == "pelmar") return decodePelmar(v, config.Pelmar);
    if (key == "database") return decodeDatabase(v, config.Database);
    return Result<void>{};
  });
}

// A half-configured TLS would silently serve plain HTTP; refuse it instead.
Result<void> checkServerTls(const ServerSection& s) {
  if (!s.TLSCert.empty() && s.TLSKey.empty()) {
    return fail("server: tls_cert is set without tls_key");
  }
  if (s.TLSCert.empty() && !s.TLSKey.empty()) {
    return fail("server: tls_key is set without tls_cert");
  }
  // The two checks above leave certificate and key both set or both empty, so looking at the
  // certificate is enough.
  if (!s.ClientCA.empty() && s.TLSCert.empty()) {
    return fail("server: client_ca needs tls_cert and tls_key");
  }
  return {};
}

}  // namespace

Result<Config> parseConfig(std::string_view yaml) {
  Config config;
  try {
    // Only the first document is read; an empty text or document is the null node.
    const YAML::Node root = YAML::Load(std::string(yaml));
    // Runs after the load, so real syntax errors are reported by the parser itself, and before
    // decoding, so a cut-off value is not used.
    if (auto r = checkLastQuoteClosed(yaml); !r) return std::unexpected(r.error());
    if (auto r = decodeConfig(root, config); !r) return std::unexpected(r.error());
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp exceptions carry no position; for those a line number would be meaningless.
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // Needs the complete section, since the TLS keys may come in whatever order; that is why it
  // waits until decoding is over.
  if (auto r = checkServerTls(config.Server); !r) return std::unexpected(r.error());
  return config;
}

}  // namespace tarvo
