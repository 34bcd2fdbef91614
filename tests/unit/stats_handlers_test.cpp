#include "api/stats_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/domain_groups.h"
#include "api/routes.h"
#include "route_call.h"
#include "stats_fixture.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using std::chrono::days;
using std::chrono::hours;
using testing_support::FakeClock;
using testing_support::utcTime;

class StatsHandlersTest : public test_support::StatsFixture {
 protected:
  void SetUp() override {
    StatsFixture::SetUp();
    // Has to follow the base SetUp, which prepares the agent.
    agent().clock = &clock_;
    setupAPIRoutes(routes_, agent(), stream());
  }

  // Resolves the request through the route table, as the server does.
  Response call(const std::string& method, const std::string& target, std::string body = "") {
    auto answer = testing_support::callRoute(routes_, method, target, std::move(body));
    if (!answer) ADD_FAILURE() << "no route for " << target;
    return answer.value_or(Response{});
  }
  std::string get(const std::string& target) {
    Response response = call("GET", target);
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return response.body;
  }

  // A row `age` before the agent's clock, which the windows start from.
  std::string row(const std::string& uuid, const std::string& domain, std::int64_t bytes,
                  std::chrono::microseconds age) {
    // The stored text is returned because answers repeat it as last_seen. The clock stands still,
    // so rows of equal age carry the same text.
    const std::string at = toStoreText(clock_.now() - age);
    exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('" + uuid + "', '" +
         domain + "', " + std::to_string(bytes) + ", '" + at + "')");
    return at;
  }
  void monthly(const std::string& uuid, const std::string& month, std::int64_t bytes) {
    exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('" + uuid + "', '" +
         month + "', " + std::to_string(bytes) + ")");
  }

  // k1 (router "Home") with 300 bytes and k2 (no router) with 100, both half an hour ago.
  void twoKeysOfTheLastHour() {
    addKey("k1", "r1", true, "router-1");
    addKey("k2", "r2");
    exec("INSERT INTO routers (id, name) VALUES ('router-1', 'Home')");
    row("k1", "a", 300, std::chrono::minutes(30));
    row("k2", "a", 100, std::chrono::minutes(30));
  }

  // The month of every answer comes from the agent's clock, not the wall clock.
  FakeClock clock_{utcTime(2025, 3, 10, 12)};
  RouteTable routes_;
};

TEST_F(StatsHandlersTest, AnswersForAKeyWithoutTraffic) {
  // Empty lists are written as null and empty maps as {}. A GET for "/api/stats/push" is answered
  // as for a key named "push", since that literal route takes POST.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/stats/traffic/nobody", R"({"stats":null,"total_bytes":0,"uuid":"nobody"})"},
      {"/api/stats/nobody", R"({"domains":null,"download":0,"last_seen":"","upload":0})"},
      {"/api/stats/push", R"({"domains":null,"download":0,"last_seen":"","upload":0})"},
      {"/api/stats/domains/nobody", R"({"domains":null})"},
      {"/api/stats/domains/top", R"({"domains":{}})"},
      {"/api/stats/monthly/nobody", R"({"total_bytes":0,"uuid":"nobody","year_month":"2025-03"})"},
      {"/api/stats/monthly", R"({"stats":{},"year_month":"2025-03"})"},
      {"/api/stats/server", R"({"total_bytes":0,"total_users":0,"year_month":"2025-03"})"},
      {"/api/stats/top-users", R"({"total_server_bytes":0,"users":null})"},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(get(target), expected) << target;
}

TEST_F(StatsHandlersTest, PerKeyAndServerAnswers) {
  row("k1", "a.example", 100, hours(20));
  const std::string newest = row("k1", "a.example", 100, hours(2));
  const std::string dayOld = row("k1", "b.example", 50, hours(20));
  row("k1", "", 5, hours(20));
  row("k1", "1.2.3.4", 7, hours(20));
  row("k1", "www.youtube.com", 10, hours(20));
  row("k1", "i.ytimg.com", 20, days(2));
  row("k1", "r1.googlevideo.com", 30, days(3));
  row("k1", "old.example", 40, days(40));
  // Traffic with no key: it counts in the totals by domain and for the server, but in no key's
  // answer and not as a user.
  row("", "a.example", 9, hours(20));
  monthly("k1", "2025-03", 1000);
  monthly("k1", "2025-02", 999);
  monthly("k2", "2025-03", 500);

  // The row from 40 days ago is outside this window, so the total is 322, not the 362 of all k1
  // rows. "requests" is the number of rows behind a domain.
  EXPECT_EQ(get("/api/stats/traffic/k1"),
            R"({"stats":[{"bytes":200,"domain":"a.example","requests":2},)"
            R"({"bytes":50,"domain":"b.example","requests":1},)"
            R"({"bytes":30,"domain":"r1.googlevideo.com","requests":1},)"
            R"({"bytes":20,"domain":"i.ytimg.com","requests":1},)"
            R"({"bytes":10,"domain":"www.youtube.com","requests":1},)"
            R"({"bytes":7,"domain":"1.2.3.4","requests":1},)"
            R"({"bytes":5,"domain":"","requests":1}],"total_bytes":322,"uuid":"k1"})");
  // No window here: old.example is listed, and the download is the month's 1000 plus all 362 bytes
  // of single rows. February's 999 stays out.
  EXPECT_EQ(get("/api/stats/k1"),
            R"({"domains":[{"name":"a.example","traffic":200},{"name":"b.example","traffic":50},)"
            R"({"name":"old.example","traffic":40},{"name":"r1.googlevideo.com","traffic":30},)"
            R"({"name":"i.ytimg.com","traffic":20},{"name":"www.youtube.com","traffic":10},)"
            R"({"name":"1.2.3.4","traffic":7},{"name":"","traffic":5}],"download":1362,)"
            R"("last_seen":")" + newest + R"(","upload":0})");
  // The three video domains merge into youtube.com, 10 + 20 + 30 = 60, with the latest of their
  // times, and are ranked after merging, ahead of b.example's 50. The address and the empty name
  // contain no letter and are left out.
  EXPECT_EQ(get("/api/stats/domains/k1"),
            R"({"domains":[{"domain":"a.example","bytes":200,"last_seen":")" + newest +
                R"("},{"domain":"youtube.com","bytes":60,"last_seen":")" + dayOld +
                R"("},{"domain":"b.example","bytes":50,"last_seen":")" + dayOld + R"("}]})");
  // Sums over all keys, so a.example is 200 + 9. Video domains stay separate here, and the map is
  // ordered by name, not size.
  EXPECT_EQ(get("/api/stats/domains/top"),
            R"({"domains":{"":5,"1.2.3.4":7,"a.example":209,"b.example":50,"i.ytimg.com":20,)"
            R"("r1.googlevideo.com":30,"www.youtube.com":10}})");
  EXPECT_EQ(get("/api/stats/monthly/k1"),
            R"({"total_bytes":1362,"uuid":"k1","year_month":"2025-03"})");
  EXPECT_EQ(get("/api/stats/monthly"),
            R"({"stats":{"k1":1362,"k2":500},"year_month":"2025-03"})");
  // k1's 1362, k2's 500 and the 9 bytes without a key make 1871.
  EXPECT_EQ(get("/api/stats/server"),
            R"({"total_bytes":1871,"total_users":2,"year_month":"2025-03"})");
}

TEST_F(StatsHandlersTest, AReadThatFailsIsAnErrorAnswerNeverAZero) {
  row("k1", "a.example", 100, hours(2));
  row("k1", "b.example", 50, days(3));
  monthly("k1", "2025-03", 1000);
  addKey("k1", "r1");
  const std::string targets[] = {
      "/api/stats/traffic/k1", "/api/stats/domains/top", "/api/stats/k1",
      "/api/stats/domains/k1", "/api/stats/server",      "/api/stats/monthly/k1",
      "/api/stats/monthly",    "/api/stats/top-users",   "/api/stats/top-users?period=7d"};
  std::map<std::string, std::string> healthy;
  for (const std::string& target : targets) healthy[target] = get(target);

  // Each table hidden in turn: the endpoints that read it must fail; the others answer as before.
  struct Case {
    std::string table;
    std::set<std::string> failing;
  };
  const Case cases[] = {
      {"traffic_monthly",
       {"/api/stats/k1", "/api/stats/server", "/api/stats/monthly/k1", "/api/stats/monthly"}},
      {"traffic_keys",
       {"/api/stats/k1", "/api/stats/server", "/api/stats/monthly/k1", "/api/stats/monthly",
        "/api/stats/top-users?period=7d"}},
      {"traffic_key_hours", {"/api/stats/top-users"}},
      {"traffic_key_blocks", {"/api/stats/top-users"}},
      {"traffic_key_domains", {"/api/stats/traffic/k1", "/api/stats/k1", "/api/stats/domains/k1"}},
      {"traffic_domains", {"/api/stats/domains/top"}},
  };
  for (const Case& c : cases) {
    exec("ALTER TABLE " + c.table + " RENAME TO hidden");
    for (const std::string& target : targets) {
      Response response = call("GET", target);
      if (c.failing.contains(target)) {
        EXPECT_EQ(response.status, 500) << c.table << " " << target << ": " << response.body;
        EXPECT_EQ(response.body, R"({"error":"no such table: )" + c.table + R"("})")
            << c.table << " " << target;
      } else {
        EXPECT_EQ(response.status, 200) << c.table << " " << target << ": " << response.body;
        EXPECT_EQ(response.body, healthy[target]) << c.table << " " << target;
      }
    }
    exec("ALTER TABLE hidden RENAME TO " + c.table);
  }
}

// Rows written by hand may hold a fraction of a byte or NULL: the totals then hold what SQL's sums
// make of them, and every answer reads them as the plain queries do (a fraction is cut off in a
// ranking and leaves the key out of the monthly list; NULL adds nothing).
TEST_F(StatsHandlersTest, ValuesThatAreNotWholeNumbersAreReadAsTheQueriesReadThem) {
  twoKeysOfTheLastHour();
  monthly("k1", "2025-03", 1000);
  exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('k5', '2025-03', NULL)");
  EXPECT_EQ(get("/api/stats/monthly"), R"({"stats":{"k1":1300,"k2":100},"year_month":"2025-03"})");

  exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ('k2', 'b', 0.5, '" +
       toStoreText(clock_.now() - std::chrono::minutes(20)) + "')");
  exec("INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('k3', '2025-03', 2.5), "
       "('k4', '2025-03', 7.0)");
  const std::string ranked =
      R"({"total_server_bytes":400,"users":[)"
      R"({"percentage":75,"router_name":"Home","total_bytes":300,"uuid":"k1"},)"
      R"({"percentage":25,"router_name":"","total_bytes":100,"uuid":"k2"}]})";
  for (const char* period : {"1h", "24h", "7d"}) {
    EXPECT_EQ(get(std::string("/api/stats/top-users?period=") + period), ranked) << period;
  }
  EXPECT_EQ(get("/api/stats/monthly"), R"({"stats":{"k1":1300,"k4":7},"year_month":"2025-03"})");
}

TEST_F(StatsHandlersTest, DomainsOfAKeyAreTheFiftyLargestLetteredOnes) {
  for (int i = 1; i <= 60; ++i) row("k1", "d" + std::to_string(i) + ".example", i, hours(1));
  const std::string body = get("/api/stats/domains/k1");
  // One brace opens the outer object and one opens each entry, hence the minus one. With sizes 1
  // to 60, the fifty largest are d60 down to d11.
  EXPECT_EQ(std::count(body.begin(), body.end(), '{') - 1, 50);
  EXPECT_THAT(body, testing::HasSubstr(R"({"domain":"d60.example","bytes":60,)"));
  EXPECT_THAT(body, testing::HasSubstr(R"({"domain":"d11.example","bytes":11,)"));
  EXPECT_THAT(body, testing::Not(testing::HasSubstr(R"("d10.example")")));
}

TEST_F(StatsHandlersTest, TopUsersRankKeysWithinTheWindow) {
  twoKeysOfTheLastHour();
  row("ghost", "a", 600, std::chrono::minutes(30));  // no key row: its group is skipped
  row("k1", "a", 1000, hours(3));
  row("k2", "a", 5000, days(3));

  const std::pair<std::string, std::string> cases[] = {
      {"/api/stats/top-users?period=1h",
       R"({"total_server_bytes":1000,"users":[)"
       R"({"percentage":30,"router_name":"Home","total_bytes":300,"uuid":"k1"},)"
       R"({"percentage":10,"router_name":"","total_bytes":100,"uuid":"k2"}]})"},
      {"/api/stats/top-users",
       R"({"total_server_bytes":2000,"users":[)"
       R"({"percentage":65,"router_name":"Home","total_bytes":1300,"uuid":"k1"},)"
       R"({"percentage":5,"router_name":"","total_bytes":100,"uuid":"k2"}]})"},
      {"/api/stats/top-users?period=weekly",
       R"({"total_server_bytes":2000,"users":[)"
       R"({"percentage":65,"router_name":"Home","total_bytes":1300,"uuid":"k1"},)"
       R"({"percentage":5,"router_name":"","total_bytes":100,"uuid":"k2"}]})"},
      {"/api/stats/top-users?period=7d",
       R"({"total_server_bytes":7000,"users":[)"
       R"({"percentage":72.85714285714285,"router_name":"","total_bytes":5100,"uuid":"k2"},)"
       R"({"percentage":18.571428571428573,"router_name":"Home","total_bytes":1300,"uuid":"k1"}]})"},
      // The limit counts the skipped group too.
      {"/api/stats/top-users?period=1h&limit=2",
       R"({"total_server_bytes":1000,"users":[)"
       R"({"percentage":30,"router_name":"Home","total_bytes":300,"uuid":"k1"}]})"},
      {"/api/stats/top-users?period=24h&limit=1",
       R"({"total_server_bytes":2000,"users":[)"
       R"({"percentage":65,"router_name":"Home","total_bytes":1300,"uuid":"k1"}]})"},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(get(target), expected) << target;

  for (const char* limit : {"0", "-1", "abc", "1.5", "", "99999999999999999999"}) {
    Response response = call("GET", std::string("/api/stats/top-users?limit=") + limit);
    EXPECT_EQ(response.status, 400) << limit;
    EXPECT_THAT(response.body, testing::StartsWith(R"({"error":)")) << limit;
  }
}

TEST_F(StatsHandlersTest, PushStoresEveryRecordStampedNow) {
  Response saved = call("POST", "/api/stats/push",
                        R"({"stats":[{"uuid":"k1","domain":"a","bytes":5,"timestamp":"2020-01-01T00:00:00+03:00"},)"
                        R"({"uuid":"","domain":"","bytes":-2},{"uuid":"k1","domain":"b","bytes":0,"timestamp":null}]})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"message":"Saved 3 stats records"})");
  // Records are stored as sent, even with a negative or zero size. The second has an empty key and
  // domain, which leaves just the two separating spaces before -2.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a 5", "  -2", "k1 b 0"));
  // The sender's 2020 timestamp is ignored. The comparison uses SQLite's current time, not the
  // fixture's fake clock.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM traffic WHERE timestamp >= datetime('now', '-1 minute')"),
              ElementsAre("3"));
  EXPECT_EQ(call("POST", "/api/stats/push", "{}").body, R"({"message":"Saved 0 stats records"})");

  // A timestamp must still parse although its value is not used, so "yesterday" fails the request.
  // A missing "stats" is accepted as zero records, but one of the wrong type is not.
  for (const char* body : {"", "not json", R"({"stats":{}})", R"({"stats":[{"bytes":"1"}]})",
                           R"({"stats":[{"bytes":1.5}]})",
                           R"({"stats":[{"timestamp":"yesterday"}]})"}) {
    Response response = call("POST", "/api/stats/push", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, R"({"error":"Invalid request"})") << body;
  }
  // None of the refused bodies left a row behind.
  EXPECT_EQ(trafficRows().size(), 3u);
}

TEST_F(StatsHandlersTest, APushWithARefusedRecordStoresNoneAndAnswersTheStoresError) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain LIKE 'bad%' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ::testing::internal::CaptureStderr();
  Response saved = call("POST", "/api/stats/push",
                        R"({"stats":[{"uuid":"k1","domain":"a","bytes":7},)"
                        R"({"uuid":"k1","domain":"bad1","bytes":5},)"
                        R"({"uuid":"k1","domain":"b","bytes":9}]})");
  EXPECT_THAT(testing_support::logLines(::testing::internal::GetCapturedStderr()),
              ElementsAre("Failed to save 3 of 3 pushed stats records: disk full"));
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.body, R"({"error":"disk full"})");
  EXPECT_THAT(trafficRows(), ElementsAre());
  const auto& failed = agent().counters.failedSteps;
  EXPECT_EQ(failed[static_cast<std::size_t>(FailedStep::PushStore)].get(), 3u);
  EXPECT_EQ(agent().counters.pushedTrafficBytes.get(), 0u);
  // Sent again once the store takes it: each byte once.
  exec("DROP TRIGGER refuse");
  Response again = call("POST", "/api/stats/push",
                        R"({"stats":[{"uuid":"k1","domain":"a","bytes":7},)"
                        R"({"uuid":"k1","domain":"b","bytes":9}]})");
  EXPECT_EQ(again.body, R"({"message":"Saved 2 stats records"})");
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a 7", "k1 b 9"));
  EXPECT_EQ(agent().counters.pushedTrafficBytes.get(), 16u);
}

// The match is a case-sensitive substring test: "notyoutube.com.evil" counts because it contains
// "youtube.com", while "YouTube.com" does not.
TEST(VideoServiceTest, DomainsOfTheVideoServiceAreRecognisedAnywhereInTheName) {
  for (const char* domain : {"youtube.com", "www.youtube.com", "rr3.googlevideo.com", "i.ytimg.com",
                             "youtu.be", "notyoutube.com.evil"}) {
    EXPECT_TRUE(isYouTubeDomain(domain)) << domain;
  }
  for (const char* domain : {"YouTube.com", "youtube.org", "example.com", ""}) {
    EXPECT_FALSE(isYouTubeDomain(domain)) << domain;
  }
}

}  // namespace
}  // namespace tarvo
