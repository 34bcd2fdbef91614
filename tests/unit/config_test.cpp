/*
 * These tests fix the YAML form of the agent's configuration: what parseConfig accepts, the exact
 * text encodeConfig writes, and how loadConfig and saveConfig treat the file. The decode table
 * compares the whole record with a zero record changed by a small function, so a field altered by
 * mistake fails as well. The encode tests compare literal text and then feed it back through the
 * parser. The file tests work in a temporary directory and check error texts, permissions and
 * symlinks. Sample values come from fullConfig, whose output must stay in step with the literal
 * text in FullRecordExactText.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Leaves the TLS keys, the client CA and the API token unset, so its encoded text has none of
// those lines. Tests that need them add them to their own copy.
Config fullConfig() {
  Config c;
  c.Server.Port = "8080";
  c.Server.WhitelistIPs = {"10.0.0.1", "2001:db8::1"};
  c.SingBox.ConfigPath = "/etc/sing-box/config.json";
  c.SingBox.BinaryPath = "/usr/bin/sing-box";
  c.SingBox.ServerIP = "203.0.113.7";
  c.SingBox.ServerPort = 443;
  c.SingBox.Domain = "node1.example.com";
  c.SingBox.CertPath = "/etc/letsencrypt/live/node1.example.com/fullchain.pem";
  c.SingBox.KeyPath = "/etc/letsencrypt/live/node1.example.com/privkey.pem";
  c.SingBox.WSPath = "/ws";
  c.SingBox.IsDonor = true;
  // The donor's ws_path is empty on purpose: the encoder has to write it as "" rather than leave
  // the key out.
  c.SingBox.Donor = DonorTarget{.Type = "vormi",
                                .IP = "198.51.100.9",
                                .Port = 8443,
                                .UUID = "6f1c2f9e-52a4-4c1e-9a57-0d6b8e2f3a10",
                                .Domain = "donor.example.com",
                                .WSPath = "",
                                .PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                                .ServerName = "www.example.org",
                                .ShortID = "0123abcd"};
  c.SingBox.MaxBlocked = true;
  c.Pelmar.URL = "https://panel.example.com";
  c.Pelmar.ServerID = "42";
  c.Database.Path = "/opt/tarvo-agent/agent.db";
  return c;
}

struct DecodeCase {
  // Also the end of the test name, so it must be unique in the table and hold letters and digits
  // only.
  const char* name;
  std::string yaml;
  std::function<void(Config&)> expect;  // applied to the zero record; unused when error is set
  std::string error;                    // expected error text prefix; empty means success
};

// GoogleTest finds this by argument-dependent lookup and prints the case name, where it would
// otherwise dump the bytes of a struct that holds a std::function.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ConfigDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecodeTest, DecodesByTypingRules) {
  const DecodeCase& c = GetParam();
  auto got = parseConfig(c.yaml);
  // A case that expects an error ends here. The prefix match lets the syntax error cases give just
  // "yaml: line " and leave the parser's own wording open.
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value()) << "decoded although it should fail";
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  Config want;
  // A null function means that the input must decode to the zero record, as for an empty file or a
  // document that is just "~".
  if (c.expect) c.expect(want);
  EXPECT_EQ(*got, want);
}

const DecodeCase kDecodeCases[] = {
    {"PlainPortIsText", "server:\n  port: 8080\n", [](Config& c) { c.Server.Port = "8080"; }, ""},
    {"QuotedPortIsText", "server:\n  port: \"8080\"\n", [](Config& c) { c.Server.Port = "8080"; },
     ""},
    {"PlainWordsAreTextForTextKeys",
     "singbox:\n  domain: true\n  server_ip: 1.5\n  ws_path: 0x10\n",
     [](Config& c) {
       // These would be a bool, a float and a hexadecimal integer by YAML typing, yet the text
       // keys keep the source spelling: 0x10 does not become 16.
       c.SingBox.Domain = "true";
       c.SingBox.ServerIP = "1.5";
       c.SingBox.WSPath = "0x10";
     },
     ""},
    {"OnlyPortAndPathLeaveTheRestZero", "server:\n  port: \"9000\"\ndatabase:\n  path: /tmp/a.db\n",
     [](Config& c) {
       // Sections and keys that are absent from the input leave their fields at zero, with no
       // error for a partial file.
       c.Server.Port = "9000";
       c.Database.Path = "/tmp/a.db";
     },
     ""},
    {"QuotedServerPortFails", "singbox:\n  domain: x\n  server_port: \"443\"\n", nullptr,
     "yaml: line 3: cannot unmarshal !!str `443` into int64"},
    {"SingleQuotedServerPortFails", "singbox:\n  server_port: '443'\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `443` into int64"},
    {"FloatServerPortFails", "singbox:\n  server_port: 443.5\n", nullptr,
     "yaml: line 2: cannot unmarshal !!float `443.5` into int64"},
    {"WordServerPortFails", "singbox:\n  server_port: https\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `https` into int64"},
    {"IntegerForms", "singbox:\n  server_port: 0x1BB\n  donor_target:\n    port: -1_000\n",
     [](Config& c) {
       // Hexadecimal 0x1BB is 256 + 176 + 11 = 443, and underscores between digits are ignored, so
       // -1_000 is -1000. The next case reads a leading zero as octal: 0443 is 4*64 + 4*8 + 3 =
       // 291, and the C++ literal there follows the same rule.
       c.SingBox.ServerPort = 443;
       // Donor starts out empty, so emplace creates it with zero fields before the port is set. A
       // donor_target mapping in the input makes the record present in the same way.
       c.SingBox.Donor.emplace().Port = -1000;
     },
     ""},
    {"LeadingZeroIsOctal", "singbox:\n  server_port: 0443\n",
     [](Config& c) { c.SingBox.ServerPort = 0443; }, ""},
    {"Int64Limits",
     "singbox:\n  server_port: 9223372036854775807\n  donor_target:\n"
     "    port: -9223372036854775808\n",
     [](Config& c) {
       // Both ends of the 64-bit range are accepted, with no check that the number is a usable
       // port. One more than the maximum is an error in the next case, not a wrapped value.
       c.SingBox.ServerPort = INT64_MAX;
       c.SingBox.Donor.emplace().Port = INT64_MIN;
     },
     ""},
    {"IntegerOverflowFails", "singbox:\n  server_port: 9223372036854775808\n", nullptr,
     "yaml: line 2: cannot unmarshal !!int `9223372...` into int64"},
    {"QuotedBoolFails", "singbox:\n  is_donor: \"true\"\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `true` into bool"},
    {"YesIsNotABool", "singbox:\n  max_blocked: yes\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `yes` into bool"},
    {"NumberIsNotABool", "singbox:\n  max_blocked: 1\n", nullptr,
     "yaml: line 2: cannot unmarshal !!int `1` into bool"},
    {"BoolSpellings", "singbox:\n  is_donor: True\n  max_blocked: TRUE\n",
     [](Config& c) {
       // True and TRUE count as bools besides the lower-case form. The cases above refuse yes, 1
       // and a quoted "true", each with the type that YAML gives it.
       c.SingBox.IsDonor = true;
       c.SingBox.MaxBlocked = true;
     },
     ""},
    {"NullsGiveZeroValues",
     "server:\n  port: ~\n  whitelist_ips: null\nsingbox:\n  server_port:\n  is_donor: null\n"
     "  domain:\npelmar: ~\n",
     nullptr, ""},
    {"MappingForTextKeyFails", "pelmar:\n  url:\n    host: x\n", nullptr,
     "yaml: line 3: cannot unmarshal !!map into string"},
    {"SequenceForTextKeyFails", "database:\n  path: [a, b]\n", nullptr,
     "yaml: line 2: cannot unmarshal !!seq into string"},
    {"WhitelistItemsAreText", "server:\n  whitelist_ips:\n    - 10.0.0.1\n    - \"::1\"\n    - 7\n",
     [](Config& c) {
       // The plain 7 becomes the text "7", as for other text fields. The next case shows that a
       // single address is not turned into a list of one.
       c.Server.WhitelistIPs = {"10.0.0.1", "::1", "7"};
     },
     ""},
    {"WhitelistScalarFails", "server:\n  whitelist_ips: 10.0.0.1\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `10.0.0.1` into []string"},
    {"UnknownKeysIgnoredAtEveryLevel",
     "extra: 1\nserver:\n  port: \"1\"\n  read_timeout: 30s\nsingbox:\n  tls: {a: [1, 2]}\n"
     "  donor_target:\n    ip: 1.2.3.4\n    flow: xtls\nmetrics:\n  - a\n",
     [](Config& c) {
       // Unknown keys are skipped whatever their value is, here a mapping, a sequence and plain
       // scalars, and the known keys beside them are still read. The unknown flow key does not
       // stop the donor from being present.
       c.Server.Port = "1";
       c.SingBox.Donor.emplace().IP = "1.2.3.4";
     },
     ""},
    {"DonorTargetNullIsNone", "singbox:\n  is_donor: true\n  donor_target: null\n",
     [](Config& c) { c.SingBox.IsDonor = true; }, ""},
    {"DonorTargetEmptyValueIsNone", "singbox:\n  donor_target:\n", nullptr, ""},
    {"DonorTargetEmptyMappingIsPresent", "singbox:\n  donor_target: {}\n",
     [](Config& c) { c.SingBox.Donor = DonorTarget{}; }, ""},
    {"DonorTargetFull",
     "singbox:\n  donor_target:\n    type: vormi\n    ip: 198.51.100.9\n    port: 8443\n"
     "    uuid: u\n    domain: d\n    ws_path: /w\n    public_key: pk\n    server_name: sn\n"
     "    short_id: \"01\"\n",
     [](Config& c) {
       // The values are given by position, so they depend on the field order of DonorTarget. Two
       // swapped text fields would still compile.
       c.SingBox.Donor =
           DonorTarget{"vormi", "198.51.100.9", 8443, "u", "d", "/w", "pk", "sn", "01"};
     },
     ""},
    {"DonorTargetQuotedPortFails", "singbox:\n  donor_target:\n    port: \"8443\"\n", nullptr,
     "yaml: line 3: cannot unmarshal !!str `8443` into int64"},
    {"DonorTargetScalarFails", "singbox:\n  donor_target: none\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `none` into DonorTarget"},
    {"EmptyFile", "", nullptr, ""},
    {"CommentsOnly", "# nothing configured yet\n", nullptr, ""},
    {"EmptyDocument", "---\n", nullptr, ""},
    {"NullDocument", "~\n", nullptr, ""},
    {"SyntaxErrorFails", "server:\n  port: [8080\n", nullptr, "yaml: line "},
    {"TruncatedDoubleQuoteFails", "server:\n  port: \"8080\n", nullptr,
     "yaml: line 2: found unexpected end of stream"},
    {"TruncatedSingleQuoteFails", "pelmar:\n  url: 'it''s\n", nullptr,
     "yaml: line 2: found unexpected end of stream"},
    {"TruncatedTaggedQuoteFails", "pelmar:\n  url: !!str \"a\\\"\n", nullptr,
     "yaml: line 2: found unexpected end of stream"},
    {"ClosedQuotesAtEndAreFine", "pelmar:\n  url: 'it''s'\n  server_id: \"a\\\"\"",
     [](Config& c) {
       // The file ends right after the closing quote, without a line end. It is the counterpart of
       // the truncated cases above: a doubled '' or an escaped \" does not close its string, but
       // the quote that follows does.
       c.Pelmar.URL = "it's";
       c.Pelmar.ServerID = "a\"";
     },
     ""},
    {"BadIndentFails", "server:\n  port: 1\n whitelist_ips: []\n", nullptr, "yaml: line "},
    {"TopLevelScalarFails", "hello\n", nullptr,
     "yaml: line 1: cannot unmarshal !!str `hello` into Config"},
    {"TopLevelSequenceFails", "- server\n", nullptr,
     "yaml: line 1: cannot unmarshal !!seq into Config"},
    {"SectionScalarFails", "server: 8080\n", nullptr,
     "yaml: line 1: cannot unmarshal !!int `8080` into ServerSection"},
    {"DuplicateKeyFails", "server:\n  port: \"1\"\n  port: \"2\"\n", nullptr,
     "yaml: line 3: mapping key \"port\" already defined at line 2"},
    {"ApiProtectionKeys",
     "server:\n  tls_cert: /etc/tarvo/api.pem\n  tls_key: /etc/tarvo/api.key\n"
     "  client_ca: /etc/tarvo/panel-ca.pem\n  api_token: 0123\n",
     [](Config& c) {
       // Certificate and key are set together because the cases below refuse either one alone, and
       // refuse a client CA without both. The token has no such tie and is accepted without TLS.
       c.Server.TLSCert = "/etc/tarvo/api.pem";
       c.Server.TLSKey = "/etc/tarvo/api.key";
       c.Server.ClientCA = "/etc/tarvo/panel-ca.pem";
       c.Server.APIToken = "0123";  // a plain number is text here, leading zero kept
     },
     ""},
    {"TokenWithoutTlsIsAllowed", "server:\n  api_token: s3cret\n",
     [](Config& c) { c.Server.APIToken = "s3cret"; }, ""},
    {"EmptyTlsKeysAreOff", "server:\n  tls_cert: \"\"\n  tls_key: ~\n  client_ca:\n", nullptr,
     ""},
    {"CertificateWithoutKeyFails", "server:\n  tls_cert: /a.pem\n", nullptr,
     "server: tls_cert is set without tls_key"},
    {"KeyWithoutCertificateFails", "server:\n  tls_key: /a.key\n", nullptr,
     "server: tls_key is set without tls_cert"},
    {"ClientCaWithoutTlsFails", "server:\n  client_ca: /ca.pem\n  api_token: t\n", nullptr,
     "server: client_ca needs tls_cert and tls_key"},
    {"TokenAsMappingFails", "server:\n  api_token: {a: b}\n", nullptr,
     "yaml: line 2: cannot unmarshal !!map into string"},
    {"LongValuesAreShortenedInErrors", "singbox:\n  server_port: \"a-very-long-port\"\n", nullptr,
     "yaml: line 2: cannot unmarshal !!str `a-very-...` into int64"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is compared byte for byte, so key order, the four-space indent and the quotes are all
// part of the contract. Text values are always quoted, which keeps "8080" and "42" from being read
// as numbers, while integers and bools stay plain.
TEST(ConfigEncodeTest, FullRecordExactText) {
  const std::string want = R"(server:
    port: "8080"
    whitelist_ips:
        - "10.0.0.1"
        - "2001:db8::1"
singbox:
    config_path: "/etc/sing-box/config.json"
    binary_path: "/usr/bin/sing-box"
    server_ip: "203.0.113.7"
    server_port: 443
    domain: "node1.example.com"
    cert_path: "/etc/letsencrypt/live/node1.example.com/fullchain.pem"
    key_path: "/etc/letsencrypt/live/node1.example.com/privkey.pem"
    ws_path: "/ws"
    is_donor: true
    donor_target:
        type: "vormi"
        ip: "198.51.100.9"
        port: 8443
        uuid: "6f1c2f9e-52a4-4c1e-9a57-0d6b8e2f3a10"
        domain: "donor.example.com"
        ws_path: ""
        public_key: "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"
        server_name: "www.example.org"
        short_id: "0123abcd"
    max_blocked: true
pelmar:
    url: "https://panel.example.com"
    server_id: "42"
database:
    path: "/opt/tarvo-agent/agent.db"
)";
  EXPECT_EQ(encodeConfig(fullConfig()), want);
}

// An empty record still writes its ordinary keys. A missing donor is written as null and an empty
// list as [], which the parser reads back as no donor and no addresses.
TEST(ConfigEncodeTest, ZeroRecordExactText) {
  const std::string want = R"(server:
    port: ""
    whitelist_ips: []
singbox:
    config_path: ""
    binary_path: ""
    server_ip: ""
    server_port: 0
    domain: ""
    cert_path: ""
    key_path: ""
    ws_path: ""
    is_donor: false
    donor_target: null
    max_blocked: false
pelmar:
    url: ""
    server_id: ""
database:
    path: ""
)";
  EXPECT_EQ(encodeConfig(Config{}), want);
}

// The API protection keys come after the allow-list, each only when set.
TEST(ConfigEncodeTest, ApiProtectionKeysWrittenOnlyWhenSet) {
  Config c = fullConfig();
  c.Server.TLSCert = "/etc/tarvo/api.pem";
  c.Server.TLSKey = "/etc/tarvo/api.key";
  // The space after the colon and the quotes would change the meaning of a plain scalar, so the
  // encoder has to quote the token and escape the inner quotes.
  c.Server.APIToken = "tok: \"en\"";
  const std::string text = encodeConfig(c);
  // ClientCA was left unset and the expected text goes on from the key to the token, so an empty
  // client_ca line would fail. Running on to "singbox:" shows that nothing follows the token in
  // this section.
  EXPECT_TRUE(text.starts_with(R"(server:
    port: "8080"
    whitelist_ips:
        - "10.0.0.1"
        - "2001:db8::1"
    tls_cert: "/etc/tarvo/api.pem"
    tls_key: "/etc/tarvo/api.key"
    api_token: "tok: \"en\""
singbox:
)")) << text;

  // Without them the text is the one the file has always had.
  Config plain = fullConfig();
  // One search for "tls_" covers both the certificate and the key line.
  EXPECT_EQ(encodeConfig(plain).find("tls_"), std::string::npos);
  EXPECT_EQ(encodeConfig(plain).find("api_token"), std::string::npos);
}

TEST(ConfigEncodeTest, FullRecordReadsBack) {
  Config withTls = fullConfig();
  // All three are set because parseConfig refuses an incomplete group, and the record has to be
  // valid to be read back.
  withTls.Server.TLSCert = "/c.pem";
  withTls.Server.TLSKey = "/k.pem";
  withTls.Server.ClientCA = "/ca.pem";
  withTls.Server.APIToken = "t";
  // The zero record is included to prove that null and [] decode to the same record they were
  // written from.
  for (Config c : {fullConfig(), Config{}, withTls}) {
    auto back = parseConfig(encodeConfig(c));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c);
  }
}

class ConfigTextRoundTripTest : public testing::TestWithParam<std::string> {};

// Each tricky text goes into a top-level text, a list item and a nested donor field.
TEST_P(ConfigTextRoundTripTest, TextReadsBackUnchanged) {
  Config c = fullConfig();
  c.Server.Port = GetParam();
  c.Server.WhitelistIPs = {GetParam(), "x"};
  // Dereferencing Donor is valid here because fullConfig always sets it.
  c.SingBox.Donor->ShortID = GetParam();
  c.Database.Path = GetParam();
  // For the empty text no api_token line is written, and the missing key reads back as empty. A
  // token without TLS is allowed, so the other texts parse too.
  c.Server.APIToken = GetParam();
  const std::string text = encodeConfig(c);
  auto back = parseConfig(text);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
  EXPECT_EQ(*back, c) << text;
}

// The texts look like other YAML types, start with characters that have a meaning in YAML, or hold
// line breaks, control bytes and Unicode separators that an unquoted value would lose or change.
// The text with a zero byte gives its length of 8, since a plain literal would end at "nul".
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextRoundTripTest,
    testing::Values("", "8080", "0x1F", "1e3", ".inf", "true", "False", "yes", "off", "null", "~",
                    "a: b", "key:value", "# not a comment", "x #y", "\"quoted\"", "it's",
                    "back\\slash", "\\n literally", "line1\nline2", "trailing newline\n",
                    "tab\there", "cr\rlf", std::string("nul\0byte", 8), "\x01\x1f\x7f",
                    "Grüße 日本語 😀", "  leading", "trailing  ", " ", "- dash", "[1, 2]", "{a: b}",
                    "*alias", "&anchor", "!tag", "!!str", "%percent", "@at", "`tick`", "|", ">",
                    "---", "...", "? q", "sep\u2028par\u2029nel\u0085bom\uFEFF"));

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // The directory is made in SetUp rather than a constructor because ASSERT macros return from
    // the function. A failure skips the test body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. The zeroed struct
  // makes a failed stat report mode 0.
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, MissingFileGivesOpenError) {
  const fs::path p = dir_ / "config.yaml";
  auto got = loadConfig(p);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "open " + p.string() + ": no such file or directory");
}

// A directory can be opened for reading, and the failure comes at the read. That is why the
// message begins with "read" and not "open" as for a missing file.
TEST_F(ConfigFileTest, DirectoryGivesReadError) {
  auto got = loadConfig(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "read " + dir_.string() + ": is a directory");
}

TEST_F(ConfigFileTest, LoadDecodesFileAndPassesDecodeErrorsThrough) {
  const fs::path p = dir_ / "config.yaml";
  std::ofstream(p) << "server:\n  port: 8080\nsingbox:\n  server_port: \"443\"\n";
  auto bad = loadConfig(p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "yaml: line 4: cannot unmarshal !!str `443` into int64");

  // Opening the stream again truncates the file, so nothing of the bad text is left for the second
  // load.
  std::ofstream(p) << "server:\n  port: 8080\n";
  auto good = loadConfig(p);
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(good->Server.Port, "8080");
}

TEST_F(ConfigFileTest, SaveCreatesFileForItsOwnerAloneAndReadsBack) {
  const fs::path p = dir_ / "config.yaml";
  // The umask belongs to the whole process, so it is put back right after the save and before the
  // first ASSERT, which could leave the test early. With a mask of 0, a file created with wider
  // permissions would show them below.
  const mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  auto saved = saveConfig(fullConfig(), p);
  ::umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(modeOf(p), 0600u);  // it holds the donor's key
  EXPECT_EQ(read(p), encodeConfig(fullConfig()));
  auto back = loadConfig(p);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, fullConfig());
}

TEST_F(ConfigFileTest, SaveReplacesContentsKeepsModeAndLeavesNoTemporaryFile) {
  const fs::path p = dir_ / "config.yaml";
  // The old text is over 10000 bytes, far longer than the new one, so an overwrite without
  // truncation would leave a tail. The comment and the unknown key are lost, as saving writes just
  // the encoded record.
  std::ofstream(p) << "# operator notes\nserver:\n  port: 1\n  some_old_key: x\n"
                   << std::string(10000, '#') << "\n";
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  Config c;
  c.Server.Port = "2";
  ASSERT_TRUE(saveConfig(c, p).has_value());
  EXPECT_EQ(read(p), encodeConfig(c));
  EXPECT_EQ(modeOf(p), 0600u);
  // The directory iterator skips "." and "..", so a count of 1 means that config.yaml is the sole
  // entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, SaveThroughSymlinkReplacesTarget) {
  const fs::path real = dir_ / "real.yaml";
  const fs::path link = dir_ / "config.yaml";
  std::ofstream(real) << "old\n";
  // Saving by renaming a new file over the given path would replace the link itself. The two
  // checks below require that the link stays and that its target receives the new text.
  fs::create_symlink(real, link);
  ASSERT_TRUE(saveConfig(fullConfig(), link).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), encodeConfig(fullConfig()));
}

// Saving does not create missing parent directories, and the error names the path that was asked
// for.
TEST_F(ConfigFileTest, SaveIntoMissingDirectoryFails) {
  const fs::path p = dir_ / "absent" / "config.yaml";
  auto saved = saveConfig(fullConfig(), p);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "open " + p.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace
}  // namespace tarvo
