#include "sync/panel_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "agent_fixture.h"
#include "fake_panel.h"
#include "common/text.h"
#include "sync/panel_settings.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::FakePanel;

class PanelClientTest : public test_support::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    useBase(panel_.url());
  }

  void useBase(const std::string& url) {
    Config next = *agent().config.load();
    next.Pelmar.URL = url;
    next.Pelmar.ServerID = FakePanel::kId;
    next.SingBox.ServerIP = "198.51.100.20";
    next.SingBox.ServerPort = 8443;
    agent().config.publish(next);
  }
  const Config& config() {
    snapshot_ = agent().config.load();
    return *snapshot_;
  }

  FakePanel panel_;
  std::shared_ptr<const Config> snapshot_;
};

std::string headerOf(const testing_support::PanelCall& call, std::string_view name) {
  for (const auto& [key, value] : call.headers) {
    if (asciiLower(key) == asciiLower(name)) return value;
  }
  return "<none>";
}

TEST_F(PanelClientTest, RegistrationSendsSortedBodyWithOnlyAJsonContentType) {
  ASSERT_TRUE(registerServer(config()));
  auto calls = panel_.calls("/api/plek/register");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body,
            R"({"capacity":1000,"domain":"node.example.com","ip":"198.51.100.20","port":8443,)"
            R"("server_id":"node-7","type":"tarvo-agent","version":"2.0.2"})");
  EXPECT_EQ(headerOf(calls[0], "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(calls[0], "Authorization"), "<none>");
  EXPECT_EQ(headerOf(calls[0], "Cookie"), "<none>");
}

TEST_F(PanelClientTest, EachCallSucceedsOnlyAsItsRuleSays) {
  struct Case {
    std::string call;
    int status;
    std::string body;
    std::function<Result<void>()> run;
    std::string error;  // empty: success
  };
  auto reg = [&] { return registerServer(config()); };
  auto users = [&]() -> Result<void> {
    auto list = fetchUsersFromPelmar(config());
    if (!list) return std::unexpected(list.error());
    return {};
  };
  auto event = [&]() -> Result<void> {
    auto sent = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
    if (!sent) return fail(sent.error().message);
    return {};
  };
  auto beat = [&] { return sendHeartbeat(config()); };
  const std::vector<Case> cases = {
      {"POST /api/plek/register", 200, "", reg, ""},
      {"POST /api/plek/register", 204, "", reg, "registration failed: "},
      {"POST /api/plek/register", 409, "taken", reg, "registration failed: taken"},
      {"GET /api/plek/node-7/users", 500, "oops", users, "failed to fetch users: status 500"},
      {"GET /api/plek/node-7/users", 201, R"({"users":[]})", users,
       "failed to fetch users: status 201"},
      {"POST /api/plek/node-7/events", 200, "", event, ""},
      {"POST /api/plek/node-7/events", 400, "bad action", event, "sync failed: bad action"},
      {"POST /api/plek/node-7/heartbeat", 500, "down", beat, ""},
      {"POST /api/plek/node-7/heartbeat", 404, "", beat, ""},
  };
  for (const auto& c : cases) {
    panel_.set(c.call, c.status, c.body);
    auto result = c.run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.call << " " << c.status << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.call << " " << c.status;
      EXPECT_EQ(result.error().message, c.error) << c.call;
    }
  }
}

TEST_F(PanelClientTest, ABaseUrlEndingInASlashGivesDoubleSlashes) {
  useBase(panel_.url() + "/");
  ASSERT_TRUE(registerServer(config()));
  ASSERT_TRUE(sendHeartbeat(config()));
  ASSERT_TRUE(fetchUsersFromPelmar(config()));
  std::vector<std::string> paths;
  for (const auto& call : panel_.calls()) paths.push_back(call.method + " " + call.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"POST //api/plek/register",
                                             "POST //api/plek/node-7/heartbeat",
                                             "GET //api/plek/node-7/users"}));
}

TEST_F(PanelClientTest, AnUnreachablePanelIsTheClientsErrorAndATransientEventFailure) {
  useBase("http://127.0.0.1:" + std::to_string(closedPort()));
  const std::string prefix = "Post \"" + config().Pelmar.URL;
  auto reg = registerServer(config());
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message.starts_with(prefix + "/api/plek/register\": "))
      << reg.error().message;
  auto beat = sendHeartbeat(config());
  ASSERT_FALSE(beat);
  EXPECT_TRUE(beat.error().message.starts_with(prefix)) << beat.error().message;
  auto users = fetchUsersFromPelmar(config());
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().message.starts_with("Get \"")) << users.error().message;
  auto event = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
  ASSERT_FALSE(event);
  EXPECT_TRUE(event.error().transient);
}

TEST_F(PanelClientTest, EventBodyEmbedsThePayloadCompactWithTheSendingTime) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(sendToPelmar(config(), "delete_user", "{ \"uuid\" : \"k 1\",\n \"z\": [1, 2] ,\"a\":true }"));
  const auto after = std::chrono::system_clock::now();
  auto calls = panel_.calls("/api/plek/node-7/events");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(headerOf(calls[0], "Content-Type"), "application/json");
  const std::string& body = calls[0].body;
  const std::string head = R"({"action":"delete_user","payload":{"uuid":"k 1","z":[1,2],"a":true},"timestamp":)";
  ASSERT_TRUE(body.starts_with(head)) << body;
  ASSERT_TRUE(body.ends_with("}"));
  const long long stamp = std::stoll(body.substr(head.size()));
  using std::chrono::seconds;
  EXPECT_GE(stamp, std::chrono::duration_cast<seconds>(before.time_since_epoch()).count());
  EXPECT_LE(stamp, std::chrono::duration_cast<seconds>(after.time_since_epoch()).count());
}

TEST_F(PanelClientTest, EventFailuresThatCountAnAttemptAndThoseThatDoNot) {
  struct Case {
    int status;
    bool transient;
  };
  for (const Case c : {Case{400, false}, Case{404, false}, Case{500, false}, Case{201, false},
                       Case{502, true}, Case{503, true}, Case{504, true}}) {
    panel_.set("POST /api/plek/node-7/events", c.status, "no");
    auto sent = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error().transient, c.transient) << c.status;
    EXPECT_EQ(sent.error().message, "sync failed: no");
  }

  panel_.forget();
  auto invalid = sendToPelmar(config(), "create_user", "{not json");
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().transient);
  EXPECT_TRUE(panel_.calls().empty());
}

TEST_F(PanelClientTest, AHeartbeatWithoutAnswerInFiveSecondsFails) {
  panel_.set("POST /api/plek/node-7/heartbeat", 200, "", 5300ms);
  const auto started = std::chrono::steady_clock::now();
  auto beat = sendHeartbeat(config());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(beat);
  EXPECT_NE(beat.error().message.find("timed out"), std::string::npos) << beat.error().message;
  EXPECT_GE(elapsed, 4900ms);
  auto calls = panel_.calls("/api/plek/node-7/heartbeat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(headerOf(calls[0], "Content-Type"), "<none>");
}

TEST(UsersAnswerTest, DecodesTheListAndItsTimes) {
  auto users = decodeUsersAnswer(
      R"({"users":[{"uuid":"k1","router_name":"alice","created_at":"2026-01-02T03:04:05Z",)"
      R"("expires_at":"2027-01-01T00:00:00+03:00","is_active":false,"router_id":"r1",)"
      R"("email":"a@example.com","extra":1},{"uuid":"k2","expires_at":null}]} trailing)");
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 2u);
  const User& first = (*users)[0];
  EXPECT_EQ(first.UUID, "k1");
  EXPECT_EQ(first.RouterName, "alice");
  EXPECT_EQ(toStoreText(first.CreatedAt), "2026-01-02 03:04:05");
  ASSERT_TRUE(first.ExpiresAt);
  EXPECT_EQ(toStoreText(*first.ExpiresAt), "2026-12-31 21:00:00");
  EXPECT_TRUE(first.IsActive);  // listed means active, whatever the panel says
  EXPECT_EQ(first.RouterID, "r1");
  EXPECT_EQ(first.Email, "a@example.com");
  const User& second = (*users)[1];
  EXPECT_TRUE(isZeroTime(second.CreatedAt));
  EXPECT_FALSE(second.ExpiresAt);  // never expires
}

TEST(UsersAnswerTest, EmptyAnswersAndDecodingErrors) {
  for (std::string_view body : {"{}", R"({"users":null})", "null", R"({"users":[]})"}) {
    auto users = decodeUsersAnswer(body);
    ASSERT_TRUE(users) << body << ": " << users.error().message;
    EXPECT_TRUE(users->empty()) << body;
  }
  for (std::string_view body : {"", "[]", R"({"users":{}})", R"({"users":[{"uuid":1}]})",
                                R"({"users":[{"uuid":"k","expires_at":"tomorrow"}]})",
                                R"({"users":[{"uuid":"k","is_active":"yes"}]})", "{\"users\":["}) {
    EXPECT_FALSE(decodeUsersAnswer(body)) << body;
  }
}

}  // namespace
}  // namespace tarvo
