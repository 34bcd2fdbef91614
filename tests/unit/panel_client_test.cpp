/*
 * Runs the calls of the panel client against local servers and checks both the requests that go
 * out and the results that come back. A fixture publishes a configuration whose base URL points at
 * a fake panel, and the client calls read that configuration through a snapshot. The fake panel
 * records requests and gives preset answers, while a second, raw socket server sends bytes no
 * well-formed answer would contain. Tests that need another address publish a new base URL before
 * they call the client.
 */
#include "sync/panel_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_fixture.h"
#include "common/text.h"
#include "fake_panel.h"
#include "sync/panel_settings.h"
#include "sync/users_answer.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::FakePanel;

class PanelClientTest : public test_support::AgentFixture {
 protected:
  // The base set-up runs first because useBase() copies the configuration the agent already holds.
  void SetUp() override {
    AgentFixture::SetUp();
    useBase(panel_.url());
  }

  // Copies the current configuration, changes the copy and publishes it, so fields not named here
  // keep the fixture's values. Calls made through config() afterwards see the new URL.
  void useBase(const std::string& url) {
    Config next = *agent().config.load();
    next.Pelmar.URL = url;
    next.Pelmar.ServerID = FakePanel::kId;
    next.SingBox.ServerIP = "198.51.100.20";
    next.SingBox.ServerPort = 8443;
    agent().config.publish(next);
  }
  // The member keeps the snapshot alive behind the returned reference. The next call replaces it,
  // so don't hold a reference across a useBase() and another config().
  const Config& config() {
    snapshot_ = agent().config.load();
    return *snapshot_;
  }
  Result<UserSpool> fetchUsers() { return fetchUsersFromPelmar(config(), path("")); }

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
  // The whole body is compared as text, so key order and spacing count too. The ip and port are
  // those set in useBase().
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
  // Drops the fetched list and keeps only the outcome, so that this call fits the same table as
  // the others.
  auto users = [&]() -> Result<void> {
    auto list = fetchUsers();
    if (!list) return std::unexpected(list.error());
    return {};
  };
  // An event's error carries a transient flag as well; only its message is compared here.
  auto event = [&]() -> Result<void> {
    auto sent = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
    if (!sent) return fail(sent.error().message);
    return {};
  };
  auto beat = [&] { return sendHeartbeat(config()); };
  // Registration, the user list and events accept 200 alone: even 204 or 201 fails. Registration
  // and events put the answer's body in the message, so an empty body leaves just the prefix,
  // while the user list reports the status. A heartbeat succeeds with any of the statuses tried,
  // 500 and 404 included.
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
    // Set just before the call, since several cases share one path with different answers.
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

// Answers one request with `reply`, byte for byte, then closes: an answer cut off half way.
class RawPanel {
 public:
  explicit RawPanel(std::string reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() then tells which.
    // Listening starts before the thread does, so a client can connect before accept() is reached.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // The search covers all bytes so far, which finds a blank line split over two reads. Taking
      // in the request before closing matters: closing with unread input can reset the connection
      // and lose the reply.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  // The shutdown wakes an accept() still waiting when no client came, so the join can end. The
  // descriptor is closed only after the join, as the thread uses it until then.
  ~RawPanel() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(PanelClientTest, TheKeyListArrivesIntoItsFileInOrder) {
  // The key "b" comes twice and before "a": the list must neither merge duplicates nor sort.
  panel_.set("GET /api/plek/node-7/users", 200,
             R"({"users":[{"uuid":"b","router_name":"rb","expires_at":"2030-01-01T00:00:00Z"},)"
             R"({"uuid":"a","email":"a@x"},{"uuid":"b","router_id":"r2"}]})");
  auto list = fetchUsers();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 3u);
  std::vector<std::string> keys;
  ASSERT_TRUE(list->forEach([&keys](const User& user) -> Result<void> {
    // Absent text fields read as empty and an absent expiry as "-", so the second user becomes
    // "a|||a@x|-".
    keys.push_back(user.UUID + "|" + user.RouterName + "|" + user.RouterID + "|" + user.Email +
                   "|" + (user.ExpiresAt ? toStoreText(*user.ExpiresAt) : "-"));
    return {};
  }));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"b|rb|||2030-01-01 00:00:00", "a|||a@x|-", "b||r2||-"}));
  // The list's file has no name beside the database.
  for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
    // The list is still in scope here, so this holds while its contents can still be read.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvo-keys")) << entry.path();
  }
}

TEST_F(PanelClientTest, AKeyListCutOffHalfWayIsAnError) {
  // The list is 50 bytes long and 30 are sent, ending inside the second user. The first reply
  // promises 50 by Content-Length; the second sends one complete chunk (1e is 30 in hex) but never
  // the closing zero-length chunk.
  const std::string list = R"({"users":[{"uuid":"a"},{"uuid":"b"},{"uuid":"c"}]})";
  for (const std::string& reply :
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" +
            list.substr(0, 30),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" + list.substr(0, 30) +
            "\r\n"}) {
    RawPanel raw(reply);
    useBase(raw.url());
    auto fetched = fetchUsers();
    ASSERT_FALSE(fetched) << reply;
    // A broken transfer is reported with method and URL, unlike a bad status.
    EXPECT_TRUE(
        fetched.error().message.starts_with("Get \"" + raw.url() + "/api/plek/node-7/users\": "))
        << fetched.error().message;
  }
}

TEST_F(PanelClientTest, ABaseUrlEndingInASlashGivesDoubleSlashes) {
  useBase(panel_.url() + "/");
  ASSERT_TRUE(registerServer(config()));
  ASSERT_TRUE(sendHeartbeat(config()));
  ASSERT_TRUE(fetchUsers());
  std::vector<std::string> paths;
  for (const auto& call : panel_.calls()) paths.push_back(call.method + " " + call.path);
  // The base and the path are joined as they are, without merging slashes.
  EXPECT_EQ(paths, (std::vector<std::string>{"POST //api/plek/register",
                                             "POST //api/plek/node-7/heartbeat",
                                             "GET //api/plek/node-7/users"}));
}

TEST_F(PanelClientTest, AnUnreachablePanelIsTheClientsErrorAndATransientEventFailure) {
  useBase("http://127.0.0.1:" + std::to_string(closedPort()));
  // The quote stays open because each call's path follows the base URL.
  const std::string prefix = "Post \"" + config().Pelmar.URL;
  auto reg = registerServer(config());
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message.starts_with(prefix + "/api/plek/register\": "))
      << reg.error().message;
  auto beat = sendHeartbeat(config());
  ASSERT_FALSE(beat);
  EXPECT_TRUE(beat.error().message.starts_with(prefix)) << beat.error().message;
  auto users = fetchUsers();
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().message.starts_with("Get \"")) << users.error().message;
  auto event = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
  ASSERT_FALSE(event);
  EXPECT_TRUE(event.error().transient);
}

TEST_F(PanelClientTest, EventBodyEmbedsThePayloadCompactWithTheSendingTime) {
  const auto before = std::chrono::system_clock::now();
  // Spaces between tokens must go, but the one inside "k 1" must stay, and "z" stays ahead of "a":
  // the payload's keys are not sorted.
  ASSERT_TRUE(sendToPelmar(config(), "delete_user", "{ \"uuid\" : \"k 1\",\n \"z\": [1, 2] ,\"a\":true }"));
  const auto after = std::chrono::system_clock::now();
  auto calls = panel_.calls("/api/plek/node-7/events");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(headerOf(calls[0], "Content-Type"), "application/json");
  const std::string& body = calls[0].body;
  const std::string head = R"({"action":"delete_user","payload":{"uuid":"k 1","z":[1,2],"a":true},"timestamp":)";
  ASSERT_TRUE(body.starts_with(head)) << body;
  ASSERT_TRUE(body.ends_with("}"));
  // The number is parsed up to the closing brace, where stoll() stops.
  const long long stamp = std::stoll(body.substr(head.size()));
  using std::chrono::seconds;
  // The stamp is in whole seconds, so both bounds are cut to seconds too; an uncut start time
  // could lie after a correct stamp.
  EXPECT_GE(stamp, std::chrono::duration_cast<seconds>(before.time_since_epoch()).count());
  EXPECT_LE(stamp, std::chrono::duration_cast<seconds>(after.time_since_epoch()).count());
}

TEST_F(PanelClientTest, EventFailuresThatCountAnAttemptAndThoseThatDoNot) {
  struct Case {
    int status;
    bool transient;
  };
  // Only 502, 503 and 504 are transient; a plain 500 is not. The message is the same for all, so
  // the flag alone tells them apart.
  for (const Case c : {Case{400, false}, Case{404, false}, Case{500, false}, Case{201, false},
                       Case{502, true}, Case{503, true}, Case{504, true}}) {
    panel_.set("POST /api/plek/node-7/events", c.status, "no");
    auto sent = sendToPelmar(config(), "create_user", R"({"uuid":"k1"})");
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error().transient, c.transient) << c.status;
    EXPECT_EQ(sent.error().message, "sync failed: no");
  }

  // Clears the recorded calls, so the empty list below proves that a payload which isn't JSON
  // fails before any request is sent.
  panel_.forget();
  auto invalid = sendToPelmar(config(), "create_user", "{not json");
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().transient);
  EXPECT_TRUE(panel_.calls().empty());
}

TEST_F(PanelClientTest, AHeartbeatWithoutAnswerInFiveSecondsFails) {
  // Half the 10 s of the other calls.
  EXPECT_EQ(heartbeatRequest(config()).timeout, 5s);
  // The panel answers only once the heartbeat has given up on it.
  panel_.hold("POST /api/plek/node-7/heartbeat");
  auto beat = sendHeartbeat(config());
  // Released before the assertions, since a failed ASSERT returns at once and would leave the
  // answer held.
  panel_.release();
  ASSERT_FALSE(beat);
  EXPECT_NE(beat.error().message.find("timed out"), std::string::npos) << beat.error().message;
  auto calls = panel_.calls("/api/plek/node-7/heartbeat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(headerOf(calls[0], "Content-Type"), "<none>");
}

}  // namespace
}  // namespace tarvo
