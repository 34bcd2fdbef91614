// Encoding the record as the configuration file's YAML.
//
// Every text value is written double-quoted with escapes, so no text can read back as a
// number, a boolean, null or broken syntax, whatever it holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tarvo {
namespace {

// Writes `width` hex digits, highest first, with leading zeros: 0x1B with prefix x and width 2
// takes shifts 4 and 0 and gives \x1B.
void appendHexEscape(std::string& out, char prefix, unsigned value, int width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and pass the
    // c < 0x20 test below.
    const auto c = static_cast<unsigned char>(text[i]);
    const std::string_view rest = text.substr(i);
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue belongs to the for loop: the byte is done and the tests
        // below are skipped. The default case breaks and goes on to them.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      appendHexEscape(out, 'x', c, 2);
    } else if (c == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) >= 0x80 &&
               static_cast<unsigned char>(rest[1]) <= 0x9F) {
      // C1 controls, among them U+0085, which a reader may take for a line break.
      appendHexEscape(out, 'x', static_cast<unsigned char>(rest[1]), 2);
      // The \x escape names a code point, not a byte, so the pair C2 85 becomes the single escape
      // \x85 and the second byte must be skipped.
      ++i;
    } else if (rest.starts_with("\u2028") || rest.starts_with("\u2029") ||
               rest.starts_with("\uFEFF")) {
      // Line and paragraph separators and the byte-order mark: invisible, and special to readers.
      const unsigned code = rest.starts_with("\u2028")   ? 0x2028
                            : rest.starts_with("\u2029") ? 0x2029
                                                         : 0xFEFF;
      appendHexEscape(out, 'u', code, 4);
      // Each of these characters takes three UTF-8 bytes; two are skipped here and the loop's own
      // step takes the third.
      i += 2;
    } else {
      // Other multi-byte characters are copied unescaped, one byte per turn.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The value is quoted even when it looks like a number, so the port 8080 is written as "8080".
// Indent and key go out as they are; callers pass names that need no quoting.
void textKey(std::string& out, std::string_view indent, std::string_view key,
             std::string_view value) {
  out.append(indent).append(key).append(": ");
  appendQuoted(out, value);
  out += '\n';
}

// Written bare, because decodeInt refuses a quoted number.
void intKey(std::string& out, std::string_view indent, std::string_view key, std::int64_t value) {
  out.append(indent).append(key).append(": ").append(std::to_string(value)).append("\n");
}

// Bare for the same reason: decodeBool does not take a quoted "true".
void boolKey(std::string& out, std::string_view indent, std::string_view key, bool value) {
  out.append(indent).append(key).append(": ").append(value ? "true" : "false").append("\n");
}

constexpr std::string_view kIndent = "    ";
constexpr std::string_view kNested = "        ";

void donorKey(std::string& out, const std::optional<DonorTarget>& donor) {
  // A missing donor is written as null and read back by decodeDonor as none. A donor with empty
  // fields is still written out in full, so the two cases stay distinct.
  if (!donor) {
    out.append(kIndent).append("donor_target: null\n");
    return;
  }
  out.append(kIndent).append("donor_target:\n");
  textKey(out, kNested, "type", donor->Type);
  textKey(out, kNested, "ip", donor->IP);
  intKey(out, kNested, "port", donor->Port);
  textKey(out, kNested, "uuid", donor->UUID);
  textKey(out, kNested, "domain", donor->Domain);
  textKey(out, kNested, "ws_path", donor->WSPath);
  textKey(out, kNested, "public_key", donor->PublicKey);
  textKey(out, kNested, "server_name", donor->ServerName);
  textKey(out, kNested, "short_id", donor->ShortID);
}

// Leaving out an empty value loses nothing, since the decoder leaves the field of a missing key
// empty.
void optionalTextKey(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) textKey(out, kIndent, key, value);
}

void whitelistKey(std::string& out, const std::vector<std::string>& ips) {
  // Without items a bare key would be a null value; the brackets make it an explicit empty list.
  if (ips.empty()) {
    out.append(kIndent).append("whitelist_ips: []\n");
    return;
  }
  out.append(kIndent).append("whitelist_ips:\n");
  for (const std::string& ip : ips) {
    out.append(kNested).append("- ");
    appendQuoted(out, ip);
    out += '\n';
  }
}

}  // namespace

// The key names must match those in config_decode.cpp exactly: the decoder ignores unknown keys,
// so a name changed on one side alone would drop its value without an error. A new field needs a
// line in both files.
std::string encodeConfig(const Config& config) {
  std::string out;
  out += "server:\n";
  textKey(out, kIndent, "port", config.Server.Port);
  whitelistKey(out, config.Server.WhitelistIPs);
  // Written only when set, so a file without them is rewritten exactly as before.
  optionalTextKey(out, "tls_cert", config.Server.TLSCert);
  optionalTextKey(out, "tls_key", config.Server.TLSKey);
  optionalTextKey(out, "client_ca", config.Server.ClientCA);
  optionalTextKey(out, "api_token", config.Server.APIToken);

  const SingBoxSection& s = config.SingBox;
  out += "singbox:\n";
  textKey(out, kIndent, "config_path", s.ConfigPath);
  textKey(out, kIndent, "binary_path", s.BinaryPath);
  textKey(out, kIndent, "server_ip", s.ServerIP);
  intKey(out, kIndent, "server_port", s.ServerPort);
  textKey(out, kIndent, "domain", s.Domain);
  textKey(out, kIndent, "cert_path", s.CertPath);
  textKey(out, kIndent, "key_path", s.KeyPath);
  textKey(out, kIndent, "ws_path", s.WSPath);
  boolKey(out, kIndent, "is_donor", s.IsDonor);
  // Its nested lines are indented deeper than kIndent, so max_blocked after them belongs to the
  // singbox section again.
  donorKey(out, s.Donor);
  boolKey(out, kIndent, "max_blocked", s.MaxBlocked);

  out += "pelmar:\n";
  textKey(out, kIndent, "url", config.Pelmar.URL);
  textKey(out, kIndent, "server_id", config.Pelmar.ServerID);

  out += "database:\n";
  textKey(out, kIndent, "path", config.Database.Path);
  return out;
}

}  // namespace tarvo
