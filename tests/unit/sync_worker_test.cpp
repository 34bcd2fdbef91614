#include "sync/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent_fixture.h"
#include "database/sync_queue.h"
#include "fake_clock.h"
#include "fake_panel.h"
#include "keys/key_changes.h"
#include "operator_metrics_support.h"
#include "sync/full_sync.h"
#include "test_support.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::closedPort;
using testing_support::FakePanel;

// The node-7 segment has to agree with `FakePanel::kId`, which `pointAt` puts into the agent's
// config.
constexpr const char* kEvents = "/api/plek/node-7/events";

// Ticks only when the test says so; counts the cycles the worker finished waiting for.
class ManualTicker final : public Ticker {
 public:
  // Shared between the test and the ticker, because the worker owns the ticker while the test
  // still has to grant ticks and read the counters. The mutex guards both counters.
  struct Shared {
    std::mutex mutex;
    // The `_any` variant is needed for its wait overload that takes a stop token.
    std::condition_variable_any changed;
    int granted = 0;
    // Goes up on entry to `wait`, before a tick is granted, so a value of n + 1 means that n
    // granted cycles have run to their end.
    int waits = 0;
  };
  explicit ManualTicker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Uses up one granted tick and returns true; returns false when a stop is requested while no
  // tick is granted.
  bool wait(std::stop_token stop) override {
    std::unique_lock lock(shared_->mutex);
    ++shared_->waits;
    // Wakes the test thread in `waitForWaits`. The same condition variable carries grants the
    // other way, so both sides wait with a predicate.
    shared_->changed.notify_all();
    if (!shared_->changed.wait(lock, stop, [&] { return shared_->granted > 0; })) return false;
    --shared_->granted;
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class SyncWorkerTest : public test_support::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    pointAt(panel_.url());
  }

  // Changes a copy of the current config and publishes it whole, so the other settings carry over.
  // Tests call it again midway to end an outage.
  void pointAt(const std::string& url) {
    Config next = *agent().config.load();
    next.Pelmar.URL = url;
    next.Pelmar.ServerID = FakePanel::kId;
    agent().config.publish(next);
  }
  // Gives a failed connection, which is a different case from a panel that answers with an error
  // status.
  void panelDown() { pointAt("http://127.0.0.1:" + std::to_string(closedPort())); }

  // Without a payload the keys are numbered from k0 on every call, so two calls in one test repeat
  // them.
  void queue(int n, const std::string& payload = "") {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(addToSyncQueue(*agent().store, "create_user",
                                 payload.empty() ? keyEventPayload("k" + std::to_string(i)) : payload));
    }
  }
  // A failed query or one without a value gives -1, which no expected count can match.
  std::int64_t count(const std::string& sql) { return agent().store->queryInt(sql).value_or(-1); }
  // Cuts the key out of each body in the order the panel got them. The 8 is the length of
  // `"uuid":"`, so the text must have no space after the colon.
  std::vector<std::string> sentKeys() {
    std::vector<std::string> keys;
    for (const auto& call : panel_.calls(kEvents)) {
      auto start = call.body.find(R"("uuid":")") + 8;
      keys.push_back(call.body.substr(start, call.body.find('"', start) - start));
    }
    return keys;
  }
  // Status and attempts are matched together because a waiting event and a parked one are both
  // 'pending'; only the attempts, 0 or 3, tell them apart.
  std::int64_t count(std::string_view status, int attempts) {
    return count("SELECT COUNT(*) FROM sync_queue WHERE status = '" + std::string(status) +
                 "' AND attempts = " + std::to_string(attempts));
  }

  FakePanel panel_;
};

// With 150 events the first cycle sends k0 to k99, the second k100 to k149 and the third nothing.
// Processed rows stay in the table, so the count grows from 100 to 150.
TEST_F(SyncWorkerTest, OneHundredOldestEventsPerCycleThenTheRest) {
  queue(150);
  processSyncQueue(agent());
  auto first = sentKeys();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), "k0");
  EXPECT_EQ(first.back(), "k99");
  EXPECT_EQ(count("processed", 0), 100);

  panel_.forget();
  processSyncQueue(agent());
  auto second = sentKeys();
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(second.front(), "k100");
  EXPECT_EQ(count("processed", 0), 150);

  panel_.forget();
  processSyncQueue(agent());
  EXPECT_TRUE(panel_.calls().empty());
}

// Four cycles are one more than the three refusals that park an event, so an outage that counted
// as an attempt would show up here.
TEST_F(SyncWorkerTest, AnOutageOfAnyLengthLosesNoEvent) {
  queue(3);
  panelDown();
  for (int cycle = 0; cycle < 4; ++cycle) processSyncQueue(agent());
  EXPECT_EQ(count("pending", 0), 3);

  pointAt(panel_.url());
  panel_.set("POST /api/plek/node-7/events", 503, "maintenance");
  for (int cycle = 0; cycle < 4; ++cycle) processSyncQueue(agent());
  EXPECT_EQ(count("pending", 0), 3);
  // Three events in four cycles make 12 calls: a 503 for one event does not keep the others from
  // being tried. The cycles before went to the closed port and left no calls.
  EXPECT_EQ(panel_.calls(kEvents).size(), 12u);

  panel_.set("POST /api/plek/node-7/events", 200, "{}");
  processSyncQueue(agent());
  EXPECT_EQ(count("processed", 0), 3);
}

// Unlike a 503, a 400 counts as an attempt. Parking has no status of its own: the row stays
// 'pending' with 3 attempts and is no longer picked, even once the panel would accept it.
TEST_F(SyncWorkerTest, AnEventRefusedThreeTimesIsParked) {
  queue(1);
  panel_.set("POST /api/plek/node-7/events", 400, "unknown key");
  for (int cycle = 0; cycle < 3; ++cycle) processSyncQueue(agent());
  EXPECT_EQ(panel_.calls(kEvents).size(), 3u);
  EXPECT_EQ(count("pending", 3), 1);

  panel_.set("POST /api/plek/node-7/events", 200, "{}");
  processSyncQueue(agent());
  EXPECT_EQ(panel_.calls(kEvents).size(), 3u);  // never sent again
  EXPECT_EQ(count("pending", 3), 1);
}

// The broken event is the older one, so it would block the good one if the queue stopped at it. It
// gains an attempt per cycle without a call to the panel.
TEST_F(SyncWorkerTest, AnUnsendablePayloadIsParkedAfterThreeCyclesWithoutHoldingAPlace) {
  queue(1, "{broken");
  queue(1);
  for (int cycle = 0; cycle < 3; ++cycle) processSyncQueue(agent());
  EXPECT_EQ(count("pending", 3), 1);
  EXPECT_EQ(count("processed", 0), 1);
  EXPECT_EQ(panel_.calls(kEvents).size(), 1u);  // the broken one never goes out
}

TEST_F(SyncWorkerTest, AFailedHeartbeatDoesNotStopTheCycle) {
  ASSERT_TRUE(agent().store->exec(
      "INSERT INTO users (uuid, router_name, expires_at) VALUES ('old', 'r', '2000-01-01 00:00:00'),"
      " ('live', 'r2', NULL)"));
  queue(2);
  panel_.hold("POST /api/plek/node-7/heartbeat");  // no answer until the heartbeat gave up
  runSyncCycle(agent());
  panel_.release();
  EXPECT_EQ(count("processed", 0), 2);
  EXPECT_EQ(count("SELECT is_active FROM users WHERE uuid = 'old'"), 0);
  EXPECT_THAT(readFile("config.json"), HasSubstr(R"("uuid": "live")"));
}

// The staleness the operators alert on: the time of the last heartbeat the panel answered or
// full sync that stored its keys, and nothing before the first.
TEST_F(SyncWorkerTest, TheLastSuccessfulSyncIsTheLastAcceptedHeartbeatOrFullSync) {
  using testing_support::metricValue;
  const std::string name = "tarvo_agent_last_successful_sync_timestamp_seconds";
  // With a clock that moves only on `advance`, the metric can be compared with exact values.
  const TimePoint start = *parseStoreTime("2026-12-14 12:00:00");
  testing_support::FakeClock clock(start);
  agent().clock = &clock;
  auto unixSeconds = [](TimePoint at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };

  panelDown();  // a heartbeat fails only when the panel does not answer at all
  runSyncCycle(agent());
  EXPECT_EQ(metricValue(agent().operatorMetrics, name), std::nullopt);

  pointAt(panel_.url());
  runSyncCycle(agent());
  EXPECT_EQ(metricValue(agent().operatorMetrics, name), unixSeconds(start));

  // The clock moves before the failing sync; otherwise a wrongly updated metric would still read
  // `start` and go unnoticed.
  clock.advance(5min);
  panel_.set("GET /api/plek/node-7/users", 500, "");  // registered, but no key list
  performFullSync(agent());
  EXPECT_EQ(metricValue(agent().operatorMetrics, name), unixSeconds(start));

  panel_.set("GET /api/plek/node-7/users", 200, R"({"users":[]})");
  performFullSync(agent());
  EXPECT_EQ(metricValue(agent().operatorMetrics, name), unixSeconds(start + 5min));
}

TEST_F(SyncWorkerTest, TheWorkerPullsSyncsOnceThenRunsACycleOnlyPerTick) {
  panel_.set("GET /api/plek/node-7/config", 200, R"({"domain":"pulled.example","server_port":443})");
  panel_.set("GET /api/plek/node-7/users", 200, R"({"users":[{"uuid":"p1","router_name":"a"}]})");
  auto shared = std::make_shared<ManualTicker::Shared>();
  SyncWorkerTiming timing;
  timing.startPause = 10ms;
  // The lambda holds its own reference to the shared state, so the ticker can be made on the
  // worker's thread at any time.
  timing.makeCycleTicker = [shared] { return std::make_unique<ManualTicker>(shared); };
  // Gives up after 10 s instead of hanging. The predicate is checked before sleeping, so a count
  // reached earlier is not missed.
  auto waitForWaits = [&](int n) {
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, 10s, [&] { return shared->waits >= n; });
  };
  {
    auto worker = startSyncWorker(agent(), systemClock(), timing);
    // The first wait begins only after the startup calls, which makes the recorded list complete
    // without a sleep.
    ASSERT_TRUE(waitForWaits(1));
    std::vector<std::string> calls;
    for (const auto& call : panel_.calls()) calls.push_back(call.method + " " + call.path);
    EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/plek/node-7/config",
                                               "POST /api/plek/register",
                                               "GET /api/plek/node-7/users"}));
    EXPECT_EQ(agent().config.load()->SingBox.Domain, "pulled.example");
    EXPECT_THAT(readFile("config.json"), HasSubstr(R"("uuid": "p1")"));
    // The registration already carried the pulled settings.
    EXPECT_THAT(panel_.calls("/api/plek/register")[0].body, HasSubstr("pulled.example"));

    panel_.forget();
    {
      // Granting under the mutex keeps the notification from falling between the worker's check of
      // `granted` and its sleep.
      std::lock_guard lock(shared->mutex);
      shared->granted = 1;
    }
    shared->changed.notify_all();
    ASSERT_TRUE(waitForWaits(2));
    std::vector<std::string> cycle;
    for (const auto& call : panel_.calls()) cycle.push_back(call.method + " " + call.path);
    // The queue is empty, so the heartbeat stands alone: a tick repeats neither the config pull
    // nor the full sync.
    EXPECT_EQ(cycle, std::vector<std::string>{"POST /api/plek/node-7/heartbeat"});
  }  // the worker stops with its thread
}

class FullSyncTest : public SyncWorkerTest {
 protected:
  // The text goes between the brackets as it is, so several keys need their own commas and ""
  // gives an empty list.
  void setUsers(const std::string& list) {
    panel_.set("GET /api/plek/node-7/users", 200, R"({"users":[)" + list + "]}");
  }
  std::string row(const std::string& uuid) {
    auto connection = agent().store->acquire();
    auto statement = connection->prepare(
        "SELECT uuid, router_name, created_at, IFNULL(expires_at, 'NULL'), is_active, router_id, "
        "email FROM users WHERE uuid = ?");
    statement->bind(1, uuid);
    if (!statement->step().value_or(false)) return "<none>";
    std::string text;
    for (int i = 0; i < 7; ++i) text += (i ? "|" : "") + statement->columnText(i);
    return text;
  }
};

TEST_F(FullSyncTest, ThePanelsListBecomesTheActiveSet) {
  ASSERT_TRUE(agent().store->exec(
      "INSERT INTO users (uuid, router_name, router_id, email, is_active) VALUES "
      "('back', 'old-name', 'r0', 'old@x', 0), ('dropped', 'd', 'r9', 'd@x', 1)"));
  // 'back' is inactive in the store and marked inactive by the panel, yet ends up active: being on
  // the list is what counts.
  setUsers(R"({"uuid":"back","router_name":"new-name","created_at":"2026-01-02T03:04:05Z",)"
           R"("expires_at":"2030-01-01T00:00:00Z","is_active":false,"router_id":"r1","email":"n@x"},)"
           R"({"uuid":"twice","router_name":"first"},{"uuid":"twice","router_name":"second"},)"
           R"({"uuid":"forever","expires_at":null})");
  performFullSync(agent());
  EXPECT_EQ(row("back"), "back|new-name|2026-01-02 03:04:05|2030-01-01 00:00:00|1|r1|n@x");
  // The creation time was filled in by the store, so it is copied from the row itself:
  // "dropped|d|" takes 10 characters and the time 19. The other columns are really compared.
  EXPECT_EQ(row("dropped"), "dropped|d|" + row("dropped").substr(10, 19) + "|NULL|0|r9|d@x");
  // Of two entries with the same key the later one wins, and a missing creation time is stored as
  // the zero time.
  EXPECT_EQ(row("twice"), "twice|second|0001-01-01 00:00:00|NULL|1||");
  EXPECT_EQ(row("forever"), "forever||0001-01-01 00:00:00|NULL|1||");
  const std::string document = readFile("config.json");
  EXPECT_THAT(document, HasSubstr(R"("uuid": "forever")"));
  EXPECT_THAT(document, HasSubstr(R"("name": "second")"));
  EXPECT_THAT(document, Not(HasSubstr("dropped")));

  // An empty list is a valid answer and switches off every key.
  setUsers("");
  performFullSync(agent());
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 4);  // kept, with their history
  EXPECT_THAT(readFile("config.json"), Not(HasSubstr("forever")));
}

TEST_F(FullSyncTest, EarlyStopsLeaveKeysAndDocumentAlone) {
  ASSERT_TRUE(agent().store->exec("INSERT INTO users (uuid, router_name) VALUES ('k', 'r')"));
  // The prepared list is empty, so a sync that wrongly went on would switch off 'k' and write the
  // document.
  setUsers("");
  for (const auto& [call, status] : std::vector<std::pair<std::string, int>>{
           {"POST /api/plek/register", 204}, {"GET /api/plek/node-7/users", 500}}) {
    panel_.set(call, status, "");
    performFullSync(agent());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 1) << call;
    EXPECT_FALSE(exists("config.json")) << call;
    // Restores the endpoint, so the next pass meets only its own failure.
    panel_.set(call, 200, call.starts_with("GET") ? R"({"users":[]})" : "{}");
  }
  panel_.forget();
  panel_.set("POST /api/plek/register", 204, "");
  performFullSync(agent());
  EXPECT_TRUE(panel_.calls("/api/plek/node-7/users").empty());  // no pull after a failed registration
}

TEST_F(FullSyncTest, AListThatDoesNotDecodeToItsEndChangesNothing) {
  ASSERT_TRUE(agent().store->exec("INSERT INTO users (uuid, router_name) VALUES ('k', 'r')"));
  // Good keys first, then the fault: nothing of the list may be stored.
  for (const std::string body :
       {R"({"users":[{"uuid":"a"},{"uuid":"b"},{"uuid":"c","expires_at":"soon"}]})",
        R"({"users":[{"uuid":"a"},{"uuid":"b"},{"uuid":"c")"}) {
    panel_.set("GET /api/plek/node-7/users", 200, body);
    testing::internal::CaptureStderr();
    performFullSync(agent());
    const auto log = testing_support::logLines(testing::internal::GetCapturedStderr());
    // `log[2]` is read below, so a different number of lines has to end the test here.
    ASSERT_EQ(log.size(), 3u) << body;
    EXPECT_TRUE(log[2].starts_with("DEBUG: Failed to fetch users from Pelmar: ")) << log[2];
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1) << body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_active = 1"), 1) << body;
    EXPECT_FALSE(exists("config.json")) << body;
  }
}

TEST_F(FullSyncTest, AFailedUserSyncRollsEverythingBack) {
  // The trigger lets 'new' in and then aborts on 'bad', so the failure comes when part of the list
  // has already been written.
  ASSERT_TRUE(agent().store->exec(
      "INSERT INTO users (uuid, router_name) VALUES ('k', 'r');"
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.uuid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto list = UserSpool::create(path(""));
  ASSERT_TRUE(list);
  for (const char* uuid : {"new", "bad"}) {
    User user;
    user.UUID = uuid;
    ASSERT_TRUE(list->append(user));
  }
  auto synced = syncUsersToLocal(agent(), *list);
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().message, HasSubstr("refused"));
  // 'k' is not on the list, so it would be inactive if only the inserts had been undone.
  EXPECT_EQ(row("k"), "k|r|" + row("k").substr(4, 19) + "|NULL|1||");
  EXPECT_EQ(row("new"), "<none>");
}

TEST_F(FullSyncTest, RequestedSyncsRunOneAfterAnotherInOrder) {
  panel_.set("GET /api/plek/node-7/users", 200, R"({"users":[]})", 300ms);
  {
    auto runner = startFullSyncRunner(agent());
    requestFullSync(agent());
    requestFullSync(agent());
    // Polls for at most 200 × 20 ms = 4 s until the second pull has arrived.
    for (int i = 0; i < 200 && panel_.calls("/api/plek/node-7/users").size() < 2; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    // Stopping the runner waits for the sync in progress to finish.
  }
  auto registrations = panel_.calls("/api/plek/register");
  auto pulls = panel_.calls("/api/plek/node-7/users");
  ASSERT_EQ(registrations.size(), 2u);
  // The bound leaves 10 ms of slack below the 300 ms delay.
  ASSERT_EQ(pulls.size(), 2u);
  // The second sync registers only after the first one's slow pull was answered.
  EXPECT_GE(registrations[1].at - pulls[0].at, 290ms);
}

}  // namespace
}  // namespace tarvo
