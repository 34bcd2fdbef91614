/*
 * Drives the agent into known states and checks the metrics text a scrape then returns. Most tests
 * change counters, the store or files, call scrape() and look samples up by their exact series
 * text, often from a table of cases. The request tests also run a real HTTP server on its own
 * thread and send it raw request heads, so that routing, refusals and unreadable heads are counted
 * as in service. Others replace systemctl with small shell scripts to control what it prints and
 * when it finishes.
 */
#include "api/prometheus_handler.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "api/http_server.h"
#include "database/sync_queue.h"
#include "database/metrics_store.h"
#include "raw_client.h"
#include "singbox/generator.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;

// The value of the sample written exactly as `series` ("name{labels}"), if there is one.
std::optional<std::string> sampleValue(const std::string& scrape, const std::string& series) {
  // The space added to the series makes the match cover the whole name: looking up
  // tarvo_agent_poll_connections does not find tarvo_agent_poll_connections_seen_total. The value
  // stays text, so tests also check how numbers are written.
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

// The values of every sample whose text starts with `prefix`, in the scrape's order.
std::vector<double> valuesStartingWith(const std::string& scrape, const std::string& prefix) {
  std::vector<double> values;
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The value follows the last space on the line, so spaces inside label values do no harm.
    // Comment lines begin with "# " and do not match a metric name prefix.
    if (line.starts_with(prefix)) values.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
  }
  return values;
}

double total(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum;
}

double unixSeconds(TimePoint at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Base for tests that need no HTTP requests: the route table stays empty, and the agent comes from
// the fixture.
class PrometheusHandlerTest : public test_support::AgentFixture {
 protected:
  std::string scrape() { return writePrometheusMetrics(agent(), routes_); }

  RouteTable routes_;
};

// Adds a running server to the fixture. The engine gets the agent's own request counters and
// operator metrics, so whatever the server answers shows up in the next scrape of that agent.
class PrometheusRequestsTest : public PrometheusHandlerTest {
 protected:
  void SetUp() override {
    PrometheusHandlerTest::SetUp();
    // The configuration is changed by copying the current one and publishing the edited copy. The
    // client's own address has to be listed, or the routes that are not public would answer 403
    // from the start.
    Config config = *agent().config.load();
    config.Server.WhitelistIPs = {"127.0.0.1"};
    agent().config.publish(config);
    engine_ =
        std::make_unique<Engine>(agent().config, &agent().counters.api, &agent().operatorMetrics);
    // Only this route sets the two trailing flags, and it goes on answering after unlist() while
    // the others refuse. All routes are added before the server thread starts, so the table does
    // not change while requests are being matched.
    engine_->router().add({"GET", "/check", [](const Request&) { return Response::text(200, "ok"); },
                           true, true});
    engine_->router().add({"GET", "/api/users/:uuid", [](const Request&) {
                             return Response::json(200, "{}");
                           }});
    engine_->router().add({"POST", "/api/users/:uuid", [](const Request&) {
                             return Response::error(500, "broken");
                           }});
    server_ = std::make_unique<HttpServer>(*engine_);
    ASSERT_TRUE(server_->listen("").has_value());
    thread_ = std::jthread([this] { server_->run(); });
  }
  // Also runs when an assertion in SetUp failed, hence the checks for a server and a thread that
  // may not exist. stop() has to come before join(), since run() takes no stop token and the join
  // waits for it to return. The server is gone before the base class takes the agent down.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    PrometheusHandlerTest::TearDown();
  }

  // Opens a new connection for each request and waits for the answer. Tests that scrape straight
  // afterwards rely on a request being counted before its answer can be read; its timing may come
  // later.
  std::string ask(const std::string& head) {
    RawClient client(server_->boundPort());
    client.send(head);
    return client.readAnswer();
  }
  // Hides the base version, so that route labels come from the engine's table and not from the
  // empty routes_.
  std::string scrape() { return writePrometheusMetrics(agent(), engine_->router()); }
  // Lists an address other than the client's, which makes later requests to routes that are not
  // public answer 403.
  void unlist() {
    Config config = *agent().config.load();
    config.Server.WhitelistIPs = {"192.0.2.1"};
    agent().config.publish(config);
  }

  // Members are destroyed in reverse order, so the thread and the server go before the engine they
  // use.
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

TEST_F(PrometheusRequestsTest, AnswersCountByRoutePatternAndStatusClass) {
  for (const char* head : {
           "GET /api/users/a HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /api/users/b%20c HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST /api/users/a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",          // 404, no route
           "GET /api/users/a/ HTTP/1.1\r\nHost: x\r\n\r\n",     // 301 to the route, no route
           "GET /api/users/%zz HTTP/1.1\r\nHost: x\r\n\r\n",    // 400 bad escape, no route
           "GET /check HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    ask(head);
  }
  unlist();
  ask("GET /api/users/a HTTP/1.1\r\nHost: x\r\n\r\n");  // 403 names the route it refused
  ask("GET /check HTTP/1.1\r\nHost: x\r\n\r\n");        // public: still answered

  const std::string text = scrape();
  struct Case {
    std::string series;
    // Empty means that the series must be absent, which is different from being written as 0.
    std::optional<std::string> value;
  };
  // The two GETs with different ids share one pattern and give 2, and the 403 after unlist() is
  // the single 4xx of that route. /check answers once before and once after, and the unmatched 4xx
  // are the 404 and the 400.
  const Case cases[] = {
      {R"(tarvo_agent_api_requests_total{method="GET",route="/api/users/:uuid",code="2xx"})", "2"},
      {R"(tarvo_agent_api_requests_total{method="GET",route="/api/users/:uuid",code="4xx"})", "1"},
      {R"(tarvo_agent_api_requests_total{method="POST",route="/api/users/:uuid",code="5xx"})",
       "1"},
      {R"(tarvo_agent_api_requests_total{method="GET",route="/check",code="2xx"})", "2"},
      {R"(tarvo_agent_api_requests_total{route="unmatched",code="3xx"})", "1"},
      {R"(tarvo_agent_api_requests_total{route="unmatched",code="4xx"})", "2"},
      // Classes a route never answered are not written.
      {R"(tarvo_agent_api_requests_total{method="POST",route="/api/users/:uuid",code="2xx"})",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series;
}

TEST_F(PrometheusRequestsTest, AHeadTheServerCannotReadCountsAsUnmatched) {
  ask("NOT HTTP AT ALL\r\n\r\n");
  // The request line names a real route, but the 70 KiB header makes the head too large to accept,
  // so the answer is counted before any route is chosen.
  ask("GET /api/users/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
      "\r\n\r\n");
  const std::string text = scrape();
  EXPECT_EQ(sampleValue(text, R"(tarvo_agent_api_requests_total{route="unmatched",code="4xx"})"),
            "2")
      << text;
}

TEST(ApiRequestCountersTest, StatusClassesAndRouteNumbersOutsideTheArray) {
  // The second index is the status class less one, held within 0 to 4: 200 and 299 fall in 1, 101
  // and 0 in 0, 599 and 999 in 4. A route number past the array is counted under unmatched, so its
  // 404 lands in unmatched[3].
  ApiRequestCounters counters;
  counters.count(3, 200);
  counters.count(3, 299);
  counters.count(3, 101);
  counters.count(3, 599);
  counters.count(3, 0);    // nonsense statuses stay in range
  counters.count(3, 999);
  counters.count(ApiRequestCounters::kMaxRoutes + 7, 404);
  EXPECT_EQ(counters.byRoute[3][1].get(), 2u);
  EXPECT_EQ(counters.byRoute[3][0].get(), 2u);
  EXPECT_EQ(counters.byRoute[3][4].get(), 2u);
  EXPECT_EQ(counters.unmatched[3].get(), 1u);
}

TEST_F(PrometheusHandlerTest, RegenerationOutcomesAndSystemctlFailuresAreCounted) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(regenerateSingBoxConfig(agent()));   // applied
  ASSERT_TRUE(regenerateSingBoxConfig(agent()));   // unchanged
  // The marker files stay in place, so a step once made to fail fails in later runs too. The block
  // list is changed before each later run because an unchanged configuration would end as
  // "unchanged" without reaching systemctl.
  writeFile("reload.exit", "1");
  writeFile("black.lst", "blocked.example\n");
  ASSERT_TRUE(regenerateSingBoxConfig(agent()));   // applied after a restart
  writeFile("restart.exit", "1");
  writeFile("black.lst", "other.example\n");
  ASSERT_FALSE(regenerateSingBoxConfig(agent()));  // failed: reload and restart fail
  writeFile("check.reject", "bad");
  writeFile("black.lst", "third.example\n");
  ASSERT_FALSE(regenerateSingBoxConfig(agent()));  // failed: rejected by the check
  ::testing::internal::GetCapturedStderr();

  const std::string text = scrape();
  struct Case {
    std::string series, value;
  };
  // Five runs give one unchanged, two applied and two failed. Reload fails in the third and fourth
  // runs and restart only in the fourth. The fifth is rejected by the check before systemctl is
  // asked, so it adds to neither command.
  const Case cases[] = {
      {R"(tarvo_agent_regenerations_total{outcome="unchanged"})", "1"},
      {R"(tarvo_agent_regenerations_total{outcome="applied"})", "2"},
      {R"(tarvo_agent_regenerations_total{outcome="failed"})", "2"},
      {"tarvo_agent_regeneration_duration_seconds_count", "5"},
      {"tarvo_agent_regeneration_latency_seconds_count", "5"},
      {R"(tarvo_agent_singbox_command_failures_total{command="reload"})", "2"},
      {R"(tarvo_agent_singbox_command_failures_total{command="restart"})", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series;
  auto sum = sampleValue(text, "tarvo_agent_regeneration_duration_seconds_sum");
  ASSERT_TRUE(sum.has_value());
  EXPECT_GT(std::stod(*sum), 0.0);
}

TEST_F(PrometheusHandlerTest, QueueAndSystemSampleAreReadAtScrapeTime) {
  Store& store = *agent().store;
  std::string text = scrape();
  EXPECT_EQ(sampleValue(text, R"(tarvo_agent_build_info{version="2.0.2"})"), "1");
  EXPECT_EQ(sampleValue(text, "tarvo_agent_event_queue_depth"), "0");
  // No sample yet: the families are declared and have no value.
  EXPECT_NE(text.find("# TYPE tarvo_agent_system_cpu_usage_percent gauge\n"), std::string::npos);
  EXPECT_EQ(sampleValue(text, "tarvo_agent_system_cpu_usage_percent"), std::nullopt);

  for (const char* action : {"create_user", "delete_user", "create_user", "delete_user"}) {
    ASSERT_TRUE(addToSyncQueue(store, action, "{}"));
  }
  // The items are numbered from 1 in the order they were added. Item 1 is done, item 2 is parked
  // after three failed attempts, and item 3 with one attempt still waits beside item 4: depth 2,
  // parked 1.
  ASSERT_TRUE(markSyncItemProcessed(store, 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(incrementSyncAttempts(store, 2));
  ASSERT_TRUE(incrementSyncAttempts(store, 3));
  SystemMetrics sample;
  // The store's time text is read as UTC. 12:00:05 is 43205 seconds after midnight, and 1797206400
  // + 43205 gives the 1797249605 expected below.
  sample.Timestamp = *parseStoreTime("2026-12-14 12:00:05");
  sample.CPUUsage = 12.5;
  sample.MemoryUsage = 40;
  sample.RxBandwidth = 0.75;
  sample.TxBandwidth = 1.5;
  sample.ActiveConnections = 42;
  sample.ActiveUsers = 7;
  ASSERT_TRUE(saveSystemMetrics(store, sample));

  text = scrape();
  struct Case {
    std::string series, value;
  };
  const Case cases[] = {
      {"tarvo_agent_event_queue_depth", "2"},
      {"tarvo_agent_events_parked", "1"},
      {"tarvo_agent_system_sample_timestamp_seconds", "1797249605"},
      {"tarvo_agent_system_cpu_usage_percent", "12.5"},
      {"tarvo_agent_system_memory_usage_percent", "40"},
      {"tarvo_agent_system_rx_mbps", "0.75"},
      {"tarvo_agent_system_tx_mbps", "1.5"},
      {"tarvo_agent_system_active_connections", "42"},
      {"tarvo_agent_system_active_users", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series;
}

TEST_F(PrometheusHandlerTest, PanelCallsAndTrafficCountersShowUnderTheirLabels) {
  AgentCounters& counters = agent().counters;
  counters.countPanelCall(PanelCall::Heartbeat, true);
  counters.countPanelCall(PanelCall::Heartbeat, true);
  counters.countPanelCall(PanelCall::Events, false);
  // Each poll adds to a running total and replaces the current value, so 30 and then 12 show as 42
  // seen and 12 now.
  counters.countPoll(30);
  counters.countPoll(12);
  counters.polledTrafficBytes.add(1000);
  counters.pushedTrafficBytes.add(5);
  const std::string text = scrape();
  struct Case {
    std::string series, value;
  };
  // Label pairs that were never counted are still written, as 0, unlike the status classes of a
  // route.
  const Case cases[] = {
      {R"(tarvo_agent_panel_calls_total{call="heartbeat",outcome="ok"})", "2"},
      {R"(tarvo_agent_panel_calls_total{call="heartbeat",outcome="failed"})", "0"},
      {R"(tarvo_agent_panel_calls_total{call="events",outcome="failed"})", "1"},
      {R"(tarvo_agent_panel_calls_total{call="register",outcome="ok"})", "0"},
      {"tarvo_agent_poll_connections_seen_total", "42"},
      {"tarvo_agent_poll_connections", "12"},
      {R"(tarvo_agent_traffic_bytes_total{source="poll"})", "1000"},
      {R"(tarvo_agent_traffic_bytes_total{source="push"})", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(text, c.series), c.value) << c.series;
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(PrometheusRequestsTest, AnswerTimesCountByRouteClassBesideTheRequestCounts) {
  for (const char* head : {
           "GET /api/users/a HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST /api/users/a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",  // 404
           "GET /check HTTP/1.1\r\nHost: x\r\n\r\n",
           "NOT HTTP AT ALL\r\n\r\n",  // 400, no head read
       }) {
    ask(head);
  }
  unlist();
  ask("GET /api/users/a HTTP/1.1\r\nHost: x\r\n\r\n");  // 403, under the route it refused

  // An answer is timed once it has been written, just after the client could read it.
  const std::string counts = "tarvo_agent_api_request_duration_seconds_count";
  std::string text = scrape();
  // Waits until all six answers are timed, for at most five seconds. On a timeout the loop just
  // ends, and the comparison below fails with the scrape printed.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       total(valuesStartingWith(text, counts)) < 6 && std::chrono::steady_clock::now() < deadline;
       text = scrape()) {
    std::this_thread::sleep_for(10ms);
  }
  // Every answer counted is timed, and only those.
  EXPECT_EQ(total(valuesStartingWith(text, counts)),
            total(valuesStartingWith(text, "tarvo_agent_api_requests_total{")))
      << text;

  // The GET, the POST and the 403 on the users route make 3 for keys. The 404 and the unreadable
  // head make 2 for unmatched. Classes with no requests are written as 0.
  const std::map<std::string, std::string> expected{
      {"keys", "3"}, {"check", "1"}, {"unmatched", "2"}, {"status", "0"}, {"scrape", "0"}};
  for (const auto& [routeClass, value] : expected) {
    EXPECT_EQ(sampleValue(text, counts + "{class=\"" + routeClass + "\"}"), value) << routeClass;
  }
  // The buckets are cumulative and end with the count.
  const auto buckets =
      valuesStartingWith(text, "tarvo_agent_api_request_duration_seconds_bucket{class=\"keys\",");
  // Fourteen finite bounds and +Inf. The last bucket has to equal the count of 3, because +Inf
  // takes in every answer.
  ASSERT_EQ(buckets.size(), 15u);
  EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
  EXPECT_EQ(buckets.back(), 3);
  EXPECT_EQ(sampleValue(
                text, R"(tarvo_agent_api_request_duration_seconds_bucket{class="keys",le="+Inf"})"),
            "3");
  EXPECT_GT(
      std::stod(*sampleValue(text, "tarvo_agent_api_request_duration_seconds_sum{class=\"keys\"}")),
      0);
}

TEST_F(PrometheusHandlerTest, LastSuccessesShowOnlyOnceThereWasOne) {
  const std::string poll = "tarvo_agent_last_successful_poll_timestamp_seconds";
  const std::string sync = "tarvo_agent_last_successful_sync_timestamp_seconds";
  std::string text = scrape();
  // The bare name is searched for, so this also rules out a TYPE line: before the first success
  // the family is missing altogether, not declared without a value.
  EXPECT_EQ(text.find(poll), std::string::npos);
  EXPECT_EQ(text.find(sync), std::string::npos);

  agent().operatorMetrics.pollSucceeded(*parseStoreTime("2026-12-14 12:00:05"));
  agent().operatorMetrics.syncSucceeded(*parseStoreTime("2026-12-14 12:03:00"));
  agent().operatorMetrics.syncSucceeded(*parseStoreTime("2026-12-14 12:08:00"));
  text = scrape();
  EXPECT_NE(text.find("# TYPE " + poll + " gauge\n"), std::string::npos);
  EXPECT_EQ(sampleValue(text, poll), "1797249605");
  // The later of the two successes stands: 12:08:00 is 43680 seconds after midnight, so 1797206400
  // + 43680.
  EXPECT_EQ(sampleValue(text, sync), "1797250080");
}

// Puts a test's own script in place of the fixture's systemctl, for the metrics that are looked up
// while the scrape is written.
class PrometheusScrapeTimeTest : public PrometheusHandlerTest {
 protected:
  // A systemctl that prints `is-active.out` (no file: nothing).
  void systemctlPrints(const std::string& text) {
    writeFile("systemctl", "#!/bin/sh\ncat '" + path("is-active.out") + "' 2>/dev/null\n");
    // The script has to be executable by its owner, or it could not be started at all.
    std::filesystem::permissions(path("systemctl"), std::filesystem::perms::owner_all);
    writeFile("is-active.out", text);
  }
};

TEST_F(PrometheusScrapeTimeTest, SingBoxStateIsAskedAtScrapeTime) {
  struct Case {
    const char* printed;
    const char* value;
  };
  // Only the exact word counts as active. "inactive" contains it and "activating" starts like it,
  // so a loose comparison would report 1 for a service that is not up.
  for (const Case& c : {Case{"active\n", "1"}, Case{"inactive\n", "0"}, Case{"failed\n", "0"},
                        Case{"activating\n", "0"}, Case{"", "0"}}) {
    systemctlPrints(c.printed);
    EXPECT_EQ(sampleValue(scrape(), "tarvo_agent_singbox_active"), c.value) << c.printed;
  }
  std::filesystem::remove(path("systemctl"));  // cannot run: not active either
  EXPECT_EQ(sampleValue(scrape(), "tarvo_agent_singbox_active"), "0");
}

// A systemctl that hangs must hold one worker, not one per scrape: while a question runs, other
// scrapes report the last answer.
TEST_F(PrometheusScrapeTimeTest, OneQuestionToSystemdAtATime) {
  // The script creates "asking" to show that it is running, then waits until the test creates
  // "release". It removes both files before printing, so the second round starts without leftovers
  // from the first.
  writeFile("systemctl", "#!/bin/sh\ntouch '" + path("asking") + "'\nwhile [ ! -f '" +
                             path("release") + "' ]; do sleep 0.01; done\nrm -f '" +
                             path("asking") + "' '" + path("release") + "'\ncat '" +
                             path("is-active.out") + "'\n");
  std::filesystem::permissions(path("systemctl"), std::filesystem::perms::owner_all);
  // Without this wait the main thread could ask first, run the script itself and block, since only
  // the main thread writes "release".
  auto waitForAsking = [this] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !exists("asking") && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(exists("asking"));
  };
  SingBoxStateProbe probe;
  // Written by the asking thread and read here only after join(), so the two never touch it at the
  // same time.
  std::optional<bool> answer;

  writeFile("is-active.out", "active\n");
  std::jthread first([&] { answer = probe.active(agent().paths); });
  waitForAsking();
  EXPECT_EQ(probe.active(agent().paths), std::nullopt);  // no answer yet, and no second systemctl
  writeFile("release", "");
  first.join();
  EXPECT_EQ(answer, true);

  // The file already says inactive while the second question hangs, so the true seen below can
  // only be the remembered answer. Once the script is released, the new answer replaces it.
  writeFile("is-active.out", "inactive\n");
  std::jthread second([&] { answer = probe.active(agent().paths); });
  waitForAsking();
  EXPECT_EQ(probe.active(agent().paths), true);  // the last answer stands meanwhile
  writeFile("release", "");
  second.join();
  EXPECT_EQ(answer, false);
}

TEST_F(PrometheusScrapeTimeTest, DatabaseFilesAndTheProcessAreReadAtScrapeTime) {
  // Gives the database and its write-ahead log some content. Nothing is written between the scrape
  // and the file_size calls below, so the sizes can be compared exactly.
  ASSERT_TRUE(
      agent().store->exec("CREATE TABLE filler (x TEXT); INSERT INTO filler VALUES "
                          "(zeroblob(100000))"));
  const std::string text = scrape();
  const std::string db = agent().store->path();
  EXPECT_EQ(sampleValue(text, "tarvo_agent_database_size_bytes"),
            std::to_string(std::filesystem::file_size(db)));
  EXPECT_EQ(sampleValue(text, "tarvo_agent_database_wal_size_bytes"),
            std::to_string(std::filesystem::file_size(db + "-wal")));
  const auto space = std::filesystem::space(db);
  const double size = std::stod(*sampleValue(text, "tarvo_agent_database_filesystem_size_bytes"));
  const double avail = std::stod(*sampleValue(text, "tarvo_agent_database_filesystem_avail_bytes"));
  // The capacity is fixed and can be compared exactly. Free space may change between the scrape
  // and this check, so it only has to lie above 0 and within the size.
  EXPECT_EQ(size, static_cast<double>(space.capacity));
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, size);

  // This test process is the agent here.
  const double now = unixSeconds(systemClock().now());
  const double started = std::stod(*sampleValue(text, "process_start_time_seconds"));
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - 3600);
  EXPECT_GT(std::stod(*sampleValue(text, "process_resident_memory_bytes")), 0);
  EXPECT_GT(std::stod(*sampleValue(text, "process_virtual_memory_bytes")), 0);
  EXPECT_GE(std::stod(*sampleValue(text, "process_cpu_seconds_total")), 0);
  // More than the three standard streams, as the database is open too.
  EXPECT_GT(std::stod(*sampleValue(text, "process_open_fds")), 2);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // rlim_cur is the soft limit, the one reported as the maximum.
  EXPECT_EQ(sampleValue(text, "process_max_fds"), std::to_string(limit.rlim_cur));
}

// Both writers share one scrape: no family may be declared by both, or twice.
TEST_F(PrometheusHandlerTest, EveryFamilyIsDeclaredOnce) {
  // These two families appear only after a success, so both are recorded here to bring them into
  // the check.
  agent().operatorMetrics.pollSucceeded(systemClock().now());
  agent().operatorMetrics.syncSucceeded(systemClock().now());
  std::istringstream lines(scrape());
  std::set<std::string> declared;
  std::size_t families = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    ++families;
    // The name starts after the 7 characters of "# TYPE " and runs to the next space. In "# TYPE
    // process_open_fds gauge" that space is at 23, which leaves 16 characters.
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_TRUE(declared.insert(name).second) << name << " declared twice";
  }
  // A scrape with few or no families would pass the loop without a duplicate, so a lower bound is
  // checked as well.
  EXPECT_GE(families, 40u);
}

}  // namespace
}  // namespace tarvo
