/*
 * Checks how the panel's server settings reach the running agent in three stages: decoding the
 * JSON answer, merging it into a SingBoxSection, and the whole pull over HTTP. The first tests
 * call decodeServerConfigResponse and applyServerSettings directly, with no server.
 * SettingsPullTest points the agent's published config at a FakePanel and runs
 * updateConfigFromPanel, then compares the config snapshot with config.yaml. A failed fetch or
 * decode must leave both as they were, while a failed file write still leaves the new snapshot in
 * force.
 */
#include "sync/panel_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_fixture.h"
#include "fake_panel.h"
#include "sync/panel_client.h"

namespace tarvo {
namespace {

using testing_support::FakePanel;

// Each text value in the answer differs from the others, so two swapped members would show. The
// unknown key with an array value must be skipped, not refused.
TEST(PanelSettingsTest, DecodesEveryMemberAndTheDonor) {
  auto answer = decodeServerConfigResponse(
      R"({"server_id":"n1","server_ip":"203.0.113.5","server_port":443,"domain":"d.example",)"
      R"("cert_path":"/c","key_path":"/k","ws_path":"/p","max_users":5,"agent_port":8085,)"
      R"("is_donor":true,"donor_target":{"type":"vormi","ip":"192.0.2.1","port":8443,"uuid":"u",)"
      R"("domain":"up.example","ws_path":"/x","public_key":"pk","server_name":"sn","short_id":"ab"},)"
      R"("max_blocked":true,"unknown":[1]})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->ServerIP, "203.0.113.5");
  EXPECT_EQ(answer->ServerPort, 443);
  EXPECT_EQ(answer->WSPath, "/p");
  EXPECT_TRUE(answer->IsDonor);
  EXPECT_TRUE(answer->MaxBlocked);
  ASSERT_TRUE(answer->Donor);
  // DonorTarget is filled by position here, so reordering its fields shifts these values without a
  // compile error wherever the types agree.
  EXPECT_EQ(*answer->Donor, (DonorTarget{"vormi", "192.0.2.1", 8443, "u", "up.example", "/x", "pk",
                                         "sn", "ab"}));
}

TEST(PanelSettingsTest, WrongTypesAndNonJsonAreErrors) {
  // "[]" is valid JSON but not an object, and the donor's port shows that type errors inside the
  // nested object fail the whole answer too.
  for (std::string_view body :
       {"", "not json", "[]", R"({"server_port":"443"})", R"({"is_donor":1})",
        R"({"donor_target":"x"})", R"({"donor_target":{"port":"1"}})", R"({"server_ip":5})"}) {
    EXPECT_FALSE(decodeServerConfigResponse(body)) << body;
  }
  // An explicit null counts as no donor rather than as a wrong type.
  auto nullDonor = decodeServerConfigResponse(R"({"donor_target":null})");
  ASSERT_TRUE(nullDonor);
  EXPECT_FALSE(nullDonor->Donor);
}

TEST(PanelSettingsTest, ApplyRules) {
  // The section before the merge, the panel's answer, and the three paths expected afterwards.
  struct Case {
    const char* name;
    SingBoxSection before;
    ServerConfigResponse answer;
    std::string cert, key, ws;
  };
  SingBoxSection empty;
  SingBoxSection set;
  set.CertPath = "/own/cert";
  set.KeyPath = "/own/key";
  set.WSPath = "/own";
  ServerConfigResponse bare;
  // The default certificate paths are built from this domain: n.example gives
  // /etc/letsencrypt/live/n.example/fullchain.pem.
  bare.Domain = "n.example";
  ServerConfigResponse named = bare;
  named.CertPath = "/panel/cert";
  named.KeyPath = "/panel/key";
  named.WSPath = "/panel";
  // For these three fields the order of preference is the panel's value, then the file's own, then
  // the default.
  const std::vector<Case> cases = {
      {"defaults fill empty fields", empty, bare, "/etc/letsencrypt/live/n.example/fullchain.pem",
       "/etc/letsencrypt/live/n.example/privkey.pem", "/ws"},
      {"own values stay when the panel names none", set, bare, "/own/cert", "/own/key", "/own"},
      {"the panel's values win", set, named, "/panel/cert", "/panel/key", "/panel"},
  };
  for (const auto& c : cases) {
    SingBoxSection singbox = c.before;
    // These values differ from what both answers carry, so a field the merge forgot to overwrite
    // keeps its old value and fails below. For example, the port must go from 1 to 0.
    singbox.ServerIP = "old";
    singbox.ServerPort = 1;
    singbox.Domain = "old.example";
    singbox.IsDonor = true;
    singbox.Donor = DonorTarget{};
    singbox.Donor->Type = "vormi";
    singbox.MaxBlocked = true;
    singbox.ConfigPath = "/etc/sing-box/config.json";
    applyServerSettings(singbox, c.answer);
    EXPECT_EQ(singbox.CertPath, c.cert) << c.name;
    EXPECT_EQ(singbox.KeyPath, c.key) << c.name;
    EXPECT_EQ(singbox.WSPath, c.ws) << c.name;
    // Unconditional, empty or zero included; the file's own keys untouched.
    EXPECT_EQ(singbox.ServerIP, "") << c.name;
    EXPECT_EQ(singbox.ServerPort, 0) << c.name;
    EXPECT_EQ(singbox.Domain, c.answer.Domain) << c.name;
    EXPECT_FALSE(singbox.IsDonor) << c.name;
    EXPECT_FALSE(singbox.Donor) << c.name;
    EXPECT_FALSE(singbox.MaxBlocked) << c.name;
    EXPECT_EQ(singbox.ConfigPath, "/etc/sing-box/config.json") << c.name;
  }
}

class SettingsPullTest : public test_support::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // A published snapshot is not edited in place: the test copies it, changes the copy and
    // publishes that.
    Config next = *agent().config.load();
    next.Pelmar.URL = panel_.url();
    next.Pelmar.ServerID = FakePanel::kId;
    next.Server.Port = "8085";
    agent().config.publish(next);
  }

  // The mask drops the file type bits, so the result compares directly with a value such as 0600.
  // Because info starts zeroed, a file that cannot be read shows up as mode 0.
  mode_t modeOf(const std::string& name) {
    struct stat info {};
    ::stat(path(name).c_str(), &info);
    return info.st_mode & 07777;
  }

  FakePanel panel_;
};

TEST_F(SettingsPullTest, AppliesPublishesAndRewritesTheFile) {
  panel_.set("GET /api/plek/node-7/config", 200,
             R"({"server_ip":"203.0.113.9","server_port":2053,"domain":"new.example",)"
             R"("is_donor":true,"donor_target":{"type":"ws","ip":"192.0.2.7","port":443},)"
             R"("max_blocked":true})");
  // Held across the pull so that the old snapshot can still be read afterwards; the pull must
  // publish another object instead of changing this one.
  const auto before = agent().config.load();
  ASSERT_TRUE(updateConfigFromPanel(agent()));
  const auto after = agent().config.load();
  EXPECT_NE(before, after);  // a new snapshot, the old one untouched
  EXPECT_EQ(before->SingBox.Domain, "node.example.com");
  EXPECT_EQ(after->SingBox.ServerIP, "203.0.113.9");
  EXPECT_EQ(after->SingBox.ServerPort, 2053);
  // The answer names neither a certificate nor a path, so the values from before the pull stay.
  EXPECT_EQ(after->SingBox.CertPath, "/etc/cert.pem");
  EXPECT_EQ(after->SingBox.WSPath, "/ws");
  ASSERT_TRUE(after->SingBox.Donor);
  EXPECT_EQ(after->SingBox.Donor->IP, "192.0.2.7");
  EXPECT_EQ(after->Server.Port, "8085");
  // The file must hold exactly the encoding of the published snapshot, so memory and disk agree.
  EXPECT_EQ(readFile("config.yaml"), encodeConfig(*after));
  EXPECT_EQ(modeOf("config.yaml"), 0600u);

  auto calls = panel_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "GET /api/plek/node-7/config");

  // A second pull writes the same bytes again and keeps the file's own mode.
  ASSERT_EQ(::chmod(path("config.yaml").c_str(), 0640), 0);
  ASSERT_TRUE(updateConfigFromPanel(agent()));
  EXPECT_EQ(readFile("config.yaml"), encodeConfig(*after));
  EXPECT_EQ(modeOf("config.yaml"), 0640u);
}

// The panel's settings never touch the API's own protection; the rewritten file keeps it.
TEST_F(SettingsPullTest, TheApiProtectionKeysSurviveThePullAndTheRewrite) {
  Config protectedNode = *agent().config.load();
  protectedNode.Server.TLSCert = "/etc/tarvo/api.pem";
  protectedNode.Server.TLSKey = "/etc/tarvo/api.key";
  protectedNode.Server.ClientCA = "/etc/tarvo/panel-ca.pem";
  protectedNode.Server.APIToken = "s3cret";
  agent().config.publish(protectedNode);
  // The answer carries keys named like the protection settings. They must not reach the Server
  // section, in memory or in the file.
  panel_.set("GET /api/plek/node-7/config", 200,
             R"({"server_ip":"203.0.113.9","server_port":2053,"domain":"new.example",)"
             R"("tls_cert":"/panel/cert.pem","api_token":"from-panel"})");
  ASSERT_TRUE(updateConfigFromPanel(agent()));
  const auto after = agent().config.load();
  EXPECT_EQ(after->Server, protectedNode.Server);
  // Parsing the file back shows that the protection keys would also survive a restart from it.
  auto written = parseConfig(readFile("config.yaml"));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written->Server, protectedNode.Server);
  EXPECT_EQ(written->SingBox.ServerIP, "203.0.113.9");
}

TEST_F(SettingsPullTest, AFailedPullChangesNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: only check that it failed
  };
  // Status 201 fails even with a valid body, since a plain 200 is required. In the last case
  // server_ip decodes and is_donor does not, so a half-read answer would show up as a changed
  // config.
  const std::vector<Case> cases = {
      {201, R"({"server_ip":"x"})", "failed to fetch config: status 201"},
      {404, "", "failed to fetch config: status 404"},
      {200, "", "EOF"},
      {200, R"({"server_port":"443"})", ""},
      {200, R"({"server_ip":"x","is_donor":"yes"})", ""},
  };
  // Text the agent would not write itself, so a rewrite of the file cannot go unnoticed.
  writeFile("config.yaml", "# hand-written\n");
  const auto before = agent().config.load();
  for (const auto& c : cases) {
    panel_.set("GET /api/plek/node-7/config", c.status, c.body);
    auto pulled = updateConfigFromPanel(agent());
    ASSERT_FALSE(pulled) << c.status << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(pulled.error().message, c.error);
    }
    // Compares the snapshots themselves, so publishing even an equal copy would fail.
    EXPECT_EQ(agent().config.load(), before) << c.body;
    EXPECT_EQ(readFile("config.yaml"), "# hand-written\n") << c.body;
  }
}

TEST_F(SettingsPullTest, AnUnreachablePanelIsAFailedRequest) {
  Config next = *agent().config.load();
  next.Pelmar.URL = "http://127.0.0.1:" + std::to_string(testing_support::closedPort());
  agent().config.publish(next);
  auto pulled = updateConfigFromPanel(agent());
  ASSERT_FALSE(pulled);
  // Only the start is compared, because the rest is the reason the connection failed.
  EXPECT_TRUE(pulled.error().message.starts_with("HTTP request failed: Get \"" + next.Pelmar.URL +
                                                 "/api/plek/node-7/config\": "))
      << pulled.error().message;
}

TEST_F(SettingsPullTest, AnUnwritableFileKeepsThePanelsValuesInForce) {
  std::filesystem::create_directories(path("config.yaml"));  // a directory cannot be replaced
  panel_.set("GET /api/plek/node-7/config", 200, R"({"domain":"new.example"})");
  auto pulled = updateConfigFromPanel(agent());
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().message.starts_with("failed to write config: ")) << pulled.error().message;
  // The new domain is in force although the write failed: the error reports the file, and does not
  // roll back the snapshot.
  EXPECT_EQ(agent().config.load()->SingBox.Domain, "new.example");
}

}  // namespace
}  // namespace tarvo
