/*
 * Checks the server configuration from settings, keys and block lists through to its encoded
 * bytes. Small builders supply the settings, buildServerConfig turns them into a model, and
 * encodeSingBoxConfig writes it out, whole or in pieces. Most tests compare the text with a golden
 * file, so a changed builder value that reaches the document needs the golden files changed too.
 * Others inspect the model's rules or the chosen node mode, or require that fed keys and split
 * output give the same bytes as the plain path.
 */
#include "singbox/server_document.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace tarvo {
namespace {

std::string readGolden(const std::string& name) { return test_support::readTestFile(name); }

User key(std::string uuid, std::string routerName) {
  User user;
  user.UUID = std::move(uuid);
  user.RouterName = std::move(routerName);
  user.IsActive = true;
  return user;
}

SingBoxSection nodeSettings() {
  SingBoxSection settings;
  settings.ConfigPath = "/etc/sing-box/config.json";
  settings.BinaryPath = "/usr/bin/sing-box";
  settings.ServerIP = "203.0.113.5";
  settings.ServerPort = 443;
  settings.Domain = "node.example.com";
  settings.CertPath = "/etc/tarvo/cert.pem";
  settings.KeyPath = "/etc/tarvo/key.pem";
  settings.WSPath = "/vless-ws";
  return settings;
}

// Fills the fields for both kinds of donor link, the WebSocket path as well as the Reality key,
// server name and short ID, so the type alone decides which cascade is built.
DonorTarget donor(std::string type) {
  DonorTarget target;
  target.Type = std::move(type);
  target.IP = "198.51.100.20";
  target.Port = 8443;
  target.UUID = "d0d0d0d0-1111-4222-8333-944455556666";
  target.Domain = "donor.example.net";
  target.WSPath = "/chain";
  target.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  target.ServerName = "www.microsoft.com";
  target.ShortID = "6ba85179e30d4fc2";
  return target;
}

// Sets the flag and the donor together, since either one without the other leaves the node in exit
// mode.
SingBoxSection cascade(std::string donorType) {
  SingBoxSection settings = nodeSettings();
  settings.IsDonor = true;
  settings.Donor = donor(std::move(donorType));
  return settings;
}

const std::vector<User> kOneKey = {key("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "r1")};

// The plain path, with all keys in the model and the result in one string; the feeding and
// splitting tests use it as their reference.
std::string encoded(const SingBoxSection& settings, const std::vector<User>& users,
                    const BlockLists& lists = {}) {
  return encodeSingBoxConfig(buildServerConfig(settings, users, lists));
}

TEST(ServerDocument, ExitModeTwoKeysInGivenOrder) {
  const std::vector<User> users = {key("6f1c1a52-2b7e-4c4b-9a57-0d6d3c1f8e21", "alice-router"),
                                   key("b3d5e7f9-1a2b-4c3d-8e9f-0a1b2c3d4e5f", "")};
  EXPECT_EQ(encoded(nodeSettings(), users), readGolden("server_exit_two_keys.json"));
}

// Keys fed one at a time while the document is written give the bytes of the same keys held in
// the model, with none or with several.
TEST(ServerDocument, KeysFedWhileEncodingGiveTheSameBytes) {
  // No key, one key and three. The last has a quote in its UUID and "<", "&" and ">" in its name,
  // so escaping is compared on the fed path too.
  const std::vector<std::vector<User>> lists = {
      {},
      kOneKey,
      {key("6f1c1a52-2b7e-4c4b-9a57-0d6d3c1f8e21", "alice-router"),
       key("b3d5e7f9-1a2b-4c3d-8e9f-0a1b2c3d4e5f", ""), key("k\"3", "<r&>")}};
  for (const auto& users : lists) {
    for (const auto& settings : {nodeSettings(), cascade("vormi")}) {
      // Starts again for each document, because a feed can be read through just once. It is
      // captured by reference and must outlive the encoding, which is when the keys are pulled.
      std::size_t next = 0;
      auto feed = [&](VlessUser& user) {
        // Returning false ends the list; otherwise the callback fills in the user it was handed
        // and moves on by one.
        if (next == users.size()) return false;
        user.UUID = users[next].UUID;
        user.Name = users[next].RouterName;
        ++next;
        return true;
      };
      EXPECT_EQ(encodeSingBoxConfig(buildServerConfig(settings, feed, {}), 100),
                encoded(settings, users));
      // The feed was drained: no key was left unread.
      EXPECT_EQ(next, users.size());
    }
  }
}

// Encoded in pieces of any size, the document joins into the same bytes; no piece is empty and
// only the last may stay under the size asked for.
TEST(ServerDocument, PiecesOfAnySizeJoinIntoTheSameBytes) {
  SingBoxSection settings = cascade("vormi");
  settings.MaxBlocked = true;
  const BlockLists lists{{"doubleclick.net", "ads.example.com"},
                         {"max.ru", "oneme.ru"},
                         {"155.212.192.0/19", "2a00:1234::/32"}};
  const std::vector<User> users = {key("6f1c1a52-2b7e-4c4b-9a57-0d6d3c1f8e21", "alice-router"),
                                   key("b3d5e7f9-1a2b-4c3d-8e9f-0a1b2c3d4e5f", ""),
                                   key("k\"3", "<r&>")};
  const std::string whole = encoded(settings, users, lists);
  // Covers one byte, sizes that cut through the middle of values, and the edges around the full
  // length. At twice the length the whole text is the last piece, which may be short.
  for (const std::size_t pieceBytes : {std::size_t{1}, std::size_t{7}, std::size_t{100},
                                       whole.size() - 1, whole.size(), whole.size() * 2}) {
    SCOPED_TRACE(pieceBytes);
    std::vector<std::string> pieces;
    // Copies each view into a string, so the checks do not depend on how long the encoder's buffer
    // lives.
    encodeSingBoxConfig(buildServerConfig(settings, users, lists),
                        [&](std::string_view piece) { pieces.emplace_back(piece); }, pieceBytes);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_FALSE(pieces[i].empty());
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].size(), pieceBytes);
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, whole);
  }
}

TEST(ServerDocument, NoKeysWritesEmptyUsersAndDefaultPath) {
  SingBoxSection settings = nodeSettings();
  settings.ServerPort = 8443;
  settings.CertPath.clear();
  settings.KeyPath.clear();
  settings.WSPath.clear();
  EXPECT_EQ(encoded(settings, {}), readGolden("server_no_keys.json"));
}

TEST(ServerDocument, CascadeRealityForVormi) {
  EXPECT_EQ(encoded(cascade("vormi"), kOneKey, BlockLists{{"ads.example"}, {}, {}}),
            readGolden("server_cascade_vormi.json"));
}

TEST(ServerDocument, CascadeWebSocketForOtherDonorTypes) {
  const std::string golden = readGolden("server_cascade_websocket.json");
  // The donor type itself is not written, so every non-"vormi" type gives the same bytes.
  for (const char* type : {"tarvo", "", "Vormi", "VORMI", " vormi", "vormi ", "vormi\n"}) {
    EXPECT_EQ(chooseNodeMode(cascade(type)), NodeMode::CascadeWebSocket) << '"' << type << '"';
    EXPECT_EQ(encoded(cascade(type), kOneKey), golden) << '"' << type << '"';
  }
}

TEST(ServerDocument, AllRulesInOrderAndEscapedPath) {
  SingBoxSection settings = nodeSettings();
  settings.WSPath = "/ws?ed=2048&x=1";
  settings.MaxBlocked = true;
  const BlockLists lists{{"doubleclick.net", "ads.example.com"},
                         {"max.ru", "oneme.ru"},
                         {"155.212.192.0/19", "2a00:1234::/32"}};
  EXPECT_EQ(encoded(settings, kOneKey, lists), readGolden("server_all_rules.json"));
}

TEST(ServerDocument, MaxDomainRuleFirstWithoutBlacklistAndDefaultPaths) {
  SingBoxSection settings = cascade("tarvo");
  settings.WSPath.clear();
  // The donor has a path of its own, apart from the node's; both are blanked so that both defaults
  // are written.
  settings.Donor->WSPath.clear();
  settings.MaxBlocked = true;
  EXPECT_EQ(encoded(settings, kOneKey, BlockLists{{}, {"max.ru"}, {}}),
            readGolden("server_max_domains_default_paths.json"));
}

TEST(ServerDocument, RuleOrderForEachCombinationOfLists) {
  struct Case {
    BlockLists lists;
    std::vector<std::string> expectedFirstEntries;  // one per rule, in order
  };
  const Case cases[] = {
      {{{}, {}, {}}, {}},
      {{{"b"}, {}, {}}, {"b"}},
      {{{}, {}, {"1.0.0.0/8"}}, {"1.0.0.0/8"}},
      {{{"b"}, {}, {"1.0.0.0/8"}}, {"b", "1.0.0.0/8"}},
      {{{}, {"m"}, {"1.0.0.0/8"}}, {"m", "1.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    const SingBoxConfig config = buildServerConfig(nodeSettings(), kOneKey, c.lists);
    // The route section is present even with no rules, and the loop below dereferences it.
    ASSERT_TRUE(config.Route);
    std::vector<std::string> firstEntries;
    for (const auto& rule : config.Route->Rules) {
      EXPECT_EQ(rule.Outbound, "block");
      // Comparing the two flags with != demands that exactly one list is filled: a rule matches by
      // domain or by address, not both. The line after relies on this when it takes front().
      EXPECT_TRUE(rule.DomainSuffix.empty() != rule.IPCIDR.empty());
      firstEntries.push_back(rule.DomainSuffix.empty() ? rule.IPCIDR.front()
                                                       : rule.DomainSuffix.front());
    }
    EXPECT_EQ(firstEntries, c.expectedFirstEntries);
  }
}

TEST(ServerDocument, DonorWithoutIsDonorOrIsDonorWithoutDonorIsExitMode) {
  const std::vector<User> users = {key("6f1c1a52-2b7e-4c4b-9a57-0d6d3c1f8e21", "alice-router"),
                                   key("b3d5e7f9-1a2b-4c3d-8e9f-0a1b2c3d4e5f", "")};
  const std::string golden = readGolden("server_exit_two_keys.json");

  SingBoxSection noDonor = nodeSettings();
  // The flag is on but there is no donor to link to. The loop further down covers the reverse, a
  // complete donor with the flag off. Both must give the plain exit document byte for byte.
  noDonor.IsDonor = true;
  EXPECT_EQ(chooseNodeMode(noDonor), NodeMode::Exit);
  EXPECT_EQ(encoded(noDonor, users), golden);

  for (const char* type : {"vormi", "tarvo"}) {
    SingBoxSection notDonor = nodeSettings();
    notDonor.Donor = donor(type);
    EXPECT_EQ(chooseNodeMode(notDonor), NodeMode::Exit) << type;
    EXPECT_EQ(encoded(notDonor, users), golden) << type;
  }
  EXPECT_EQ(chooseNodeMode(cascade("vormi")), NodeMode::CascadeReality);
}

// A sanity bound for the sync cycle's regeneration, not a benchmark.
// Its speed is bench/regenerate_bench's business: a timed assertion here fails on a busy machine
// or under the sanitizers.
TEST(ServerDocument, HundredThousandKeysEncodeWhole) {
  std::vector<User> users;
  users.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // The text is 36 characters, 24 of fixed prefix and 12 of padded number, so it fits with its
    // terminator.
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    users.push_back(key(uuid, "router-" + std::to_string(i)));
  }
  const std::string document = encoded(nodeSettings(), users);
  // Looks for the last key together with the brackets that close the list, which shows that the
  // output ran to the end and nothing follows that key.
  EXPECT_NE(document.find("\"uuid\": \"00000000-0000-4000-8000-000000099999\",\n"
                          "          \"name\": \"router-99999\"\n"
                          "        }\n"
                          "      ],"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo
