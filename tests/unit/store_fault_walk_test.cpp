// The store's I/O faults walked over every path that touches it, in the manner of SQLite's own
// I/O-error tests: for each fault kind the Nth call fails, N = 1, 2, ... until a run no longer
// meets the fault. Every run starts from the same small store, read cold through the fault VFS.
// After each: the answer is the clean run's or an error that says so, never a success carrying
// less; and with the fault gone the store's invariants hold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "active_keys_helpers.h"
#include "api/routes.h"
#include "route_call.h"
#include "database/metrics_store.h"
#include "database/sync_queue.h"
#include "database/traffic.h"
#include "database/traffic_summary.h"
#include "fake_panel.h"
#include "fault_vfs.h"
#include "keys/key_changes.h"
#include "singbox/generator.h"
#include "stats/retention.h"
#include "stats/rollup.h"
#include "stats_fixture.h"
#include "sync/full_sync.h"
#include "sync/worker.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePanel;
using testing_support::Fault;
using testing_support::FaultVfs;
using testing_support::kFaults;
using testing_support::utcTime;

// The fixed time of the paths that take one (roll-up, clean-up, metrics); rows are stamped
// against it. Paths that compare with the store's own clock use the wall clock's "now".
const TimePoint kNow = utcTime(2025, 3, 20, 12, 0, 0);

std::string at(TimePoint time) { return "'" + toStoreText(time) + "'"; }

// What a run of a path gave: whether it reported a failure, and what it answered otherwise.
struct Outcome {
  bool reported = false;
  std::string answer;
};

class World;

struct WalkPath {
  const char* name;
  // Fills the store, on SQLite's own VFS, before the agent opens it.
  std::function<void(Store&)> seed;
  std::function<Outcome(World&)> run;
  // A success leaves the document serving exactly the active keys.
  bool regenerates = false;
  // The path changes keys one by one, each change with its event.
  bool keyEvents = false;
};

// ctest lists a path by its name, not its bytes.
void PrintTo(const WalkPath& path, std::ostream* out) { *out << path.name; }

// One agent over a store opened through the fault VFS; made afresh for every run.
class World : public test_support::StatsFixture {
 public:
  World(FaultVfs& vfs, const WalkPath& path) : vfs_(vfs), path_(path) {
    storeOptions_.vfs = vfs.name();
    storeOptions_.busyTimeout = 0ms;
  }
  void TestBody() override {}
  using StatsFixture::agent;
  using StatsFixture::poller;
  using StatsFixture::readFile;
  using StatsFixture::streamEntry;
  using StatsFixture::takeCalls;
  void open() {
    SetUp();
    agent().clock = &clock_;
    setupAPIRoutes(routes_, agent(), stream());
  }
  void close() { TearDown(); }

  Response call(const std::string& method, const std::string& target, std::string body = "") {
    auto answer = testing_support::callRoute(routes_, method, target, std::move(body));
    if (!answer) ADD_FAILURE() << "no route for " << target;
    return answer.value_or(Response{});
  }

  // An answer as the client sees it: a 5xx is a reported failure (with its error text), and so
  // is a streamed answer that breaks off.
  Outcome answer(const std::string& method, const std::string& target, std::string body = "") {
    const std::uint64_t failuresBefore = failures();
    Response response = call(method, target, std::move(body));
    std::string all = response.body;
    if (response.stream) {
      std::string piece;
      for (bool more = true; more;) {
        auto next = response.stream(piece);
        if (!next) return {true, "cut short: " + next.error().message};
        all += piece;
        more = *next;
      }
    }
    if (response.status >= 500) {
      EXPECT_NE(all.find("\"error\":\""), std::string::npos) << target << ": " << all;
      EXPECT_EQ(all.find("\"error\":\"\""), std::string::npos) << target << ": " << all;
      return {true, all};
    }
    // A failure the path counts (a pushed record not stored) is reported by the counter.
    return {failures() > failuresBefore, std::to_string(response.status) + " " + all};
  }

  // A result-returning task: its error must carry a text.
  static Outcome result(const Result<void>& done) {
    if (done) return {};
    EXPECT_FALSE(done.error().message.empty());
    return {true, done.error().message};
  }

  // A task that logs and counts its failures: an error returned, a failure counted or a line
  // logged that says "failed" or "error" is a report.
  Outcome taskResult(const std::function<Result<void>()>& run) {
    const std::uint64_t before = failures();
    ::testing::internal::CaptureStderr();
    const Result<void> done = run();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (!done) {
      EXPECT_FALSE(done.error().message.empty());
    }
    const bool reported = !done || failures() > before ||
                          logged.find("ailed") != std::string::npos ||
                          logged.find(" error") != std::string::npos;
    return {reported, reported ? logged : ""};
  }
  Outcome task(const std::function<void()>& run) {
    return taskResult([&run]() -> Result<void> {
      run();
      return {};
    });
  }

  std::uint64_t failures() {
    std::uint64_t all = 0;
    for (const auto& counter : agent().counters.failedSteps) all += counter.get();
    const auto failed = static_cast<std::size_t>(RegenerationOutcome::Failed);
    return all + agent().counters.regenerations[failed].get();
  }

  FakePanel& panel() {
    if (!panel_) {
      panel_ = std::make_unique<FakePanel>();
      Config next = *agent().config.load();
      next.Pelmar.URL = panel_->url();
      next.Pelmar.ServerID = FakePanel::kId;
      agent().config.publish(next);
    }
    return *panel_;
  }

  // Every table's rows, as text, without the columns that the wall clock or a row number fills.
  std::string state() {
    static const std::set<std::string> skipped = {
        "id",        "created_at", "updated_at", "processed_at", "last_updated", "last_seen",
        "timestamp", "hour",       "block",      "poll_time",    "last_update"};
    auto connection = agent().store->acquire();
    EXPECT_TRUE(connection);
    if (!connection) return "";
    sqlite3* db = connection->handle();
    std::vector<std::string> tables;
    forEach(db,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "ORDER BY name",
            [&](sqlite3_stmt* row) { tables.push_back(text(row, 0)); });
    std::string out;
    for (const std::string& table : tables) {
      std::vector<std::string> rows;
      forEach(db, "SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* row) {
        std::string line;
        for (int column = 0; column < sqlite3_column_count(row); ++column) {
          if (skipped.contains(sqlite3_column_name(row, column))) continue;
          line += text(row, column) + "|";
        }
        rows.push_back(line);
      });
      std::ranges::sort(rows);
      out += table + ":\n";
      for (const auto& line : rows) out += "  " + line + "\n";
    }
    out += "document:\n" + readFile("config.json") + "\n";
    return out;
  }

  // The keys the document on disk serves.
  std::multiset<std::string> documentKeys() {
    std::multiset<std::string> keys;
    const std::string document = readFile("config.json");
    const std::string marker = "\"uuid\":";
    for (auto found = document.find(marker); found != std::string::npos;
         found = document.find(marker, found + 1)) {
      const auto start = document.find('"', found + marker.size()) + 1;
      keys.insert(document.substr(start, document.find('"', start) - start));
    }
    return keys;
  }
  std::multiset<std::string> activeKeys() {
    auto keys = testing_support::activeKeys(*agent().store);
    EXPECT_TRUE(keys) << keys.error().message;
    std::multiset<std::string> out;
    if (keys) {
      for (const auto& key : *keys) out.insert(key.UUID);
    }
    return out;
  }

  // The invariants that hold once the fault is gone, whatever the run did.
  void checkInvariants(const Outcome& outcome) {
    // The totals equal the rows: building them again from the rows changes nothing.
    {
      auto connection = agent().store->acquire();
      ASSERT_TRUE(connection);
      const std::string kept = totals(connection->handle());
      ASSERT_TRUE(connection->exec("BEGIN"));
      ASSERT_TRUE(rebuildTrafficSummaries(*connection));
      const std::string rebuilt = totals(connection->handle());
      ASSERT_TRUE(connection->exec("ROLLBACK"));
      EXPECT_EQ(kept, rebuilt) << "the totals differ from their rows";
    }
    // The connection cache matches its stored rows.
    {
      Poller restored(agent(), stream());
      auto count = restored.restoreCache();
      ASSERT_TRUE(count) << count.error().message;
      EXPECT_EQ(restored.cacheEntries().size(), poller().cacheEntries().size());
      auto mine = poller().cacheEntries();
      auto stored = restored.cacheEntries();
      for (const auto& [id, entry] : mine) {
        ASSERT_TRUE(stored.contains(id)) << "connection " << id << " not stored";
        EXPECT_EQ(stored[id].UUID, entry.UUID) << id;
        EXPECT_EQ(stored[id].LastBytes, entry.LastBytes) << id;
      }
    }
    // Every key change has its event.
    if (path_.keyEvents) {
      std::set<std::string> created, deleted;
      for (const std::string& payload :
           rows("SELECT action || ' ' || json_extract(payload, '$.uuid') FROM sync_queue")) {
        (payload.starts_with("create_user ") ? created : deleted).insert(payload.substr(12));
      }
      std::set<std::string> added, deactivated;
      for (const std::string& key : rows("SELECT uuid FROM users WHERE uuid NOT LIKE 'k-%'")) {
        added.insert(key);
      }
      for (const std::string& key : rows("SELECT uuid FROM users WHERE uuid LIKE 'k-%' AND uuid != "
                                         "'k-7' AND is_active = 0")) {
        deactivated.insert(key);
      }
      EXPECT_EQ(created, added) << "a key created without its event, or an event without its key";
      EXPECT_EQ(deleted, deactivated) << "a key deactivated without its event";
    }
    // A reported success of a key change is served; a clean run then serves the active keys.
    if (path_.regenerates && !outcome.reported) {
      EXPECT_EQ(documentKeys(), activeKeys()) << "success reported, keys not served";
    }
    auto regenerated = regenerateSingBoxConfig(agent());
    ASSERT_TRUE(regenerated) << regenerated.error().message;
    EXPECT_EQ(documentKeys(), activeKeys()) << "the document does not serve the active keys";
  }

 protected:
  void beforeStoreOpens(const std::string& databasePath) override {
    auto plain = initDatabase(databasePath);
    ASSERT_TRUE(plain) << plain.error().message;
    if (path_.seed) path_.seed(**plain);
  }

 private:
  static std::string text(sqlite3_stmt* row, int column) {
    const auto* value = sqlite3_column_text(row, column);
    return value == nullptr ? "NULL" : reinterpret_cast<const char*>(value);
  }
  static void forEach(sqlite3* db, const std::string& sql,
                      const std::function<void(sqlite3_stmt*)>& onRow) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) onRow(statement);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
  }
  static std::string totals(sqlite3* db) {
    std::string out;
    for (const char* table : {"traffic_keys", "traffic_key_domains", "traffic_domains",
                              "traffic_key_hours", "traffic_key_blocks"}) {
      std::vector<std::string> lines;
      forEach(db, std::string("SELECT * FROM ") + table, [&](sqlite3_stmt* row) {
        std::string line;
        for (int column = 0; column < sqlite3_column_count(row); ++column) {
          line += text(row, column) + "|";
        }
        lines.push_back(line);
      });
      std::ranges::sort(lines);
      out += std::string(table) + ":";
      for (const auto& line : lines) out += " " + line;
      out += "\n";
    }
    return out;
  }

  FaultVfs& vfs_;
  const WalkPath& path_;
  testing_support::FakeClock clock_{kNow};
  RouteTable routes_;
  std::unique_ptr<FakePanel> panel_;
};

// --- Seeds ---------------------------------------------------------------------------------

void must(Store& store, const std::string& sql) {
  auto done = store.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

// Enough keys to fill several table pages, so a read can fail in the middle of them.
void keys(Store& store, int count = 120) {
  std::string sql =
      "INSERT INTO users (uuid, router_name, created_at, expires_at, router_id, email) VALUES ";
  for (int i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    const std::string n = std::to_string(i);
    sql += "('k-" + n + "', 'router-" + n + "', '2025-01-01 00:00:00', " +
           (i % 3 == 0 ? "NULL" : "'2099-01-01 00:00:00'") + ", 'r" + std::to_string(i % 4) +
           "', 'holder" + n + "@example.com')";
  }
  must(store, sql);
  // Seeded inactive: the one deactivation that has no event.
  must(store, "UPDATE users SET is_active = 0 WHERE uuid = 'k-7'");
  must(store,
       "INSERT INTO routers (id, name, last_ip, metadata) VALUES ('r0', 'home', "
       "'10.0.0.9', 'm'), ('r1', 'office', '10.0.0.8', '')");
}

// Traffic of a few keys over the month, its totals kept by the triggers.
void traffic(Store& store) {
  keys(store, 8);
  std::string sql = "INSERT INTO traffic (uuid, domain, bytes, timestamp) VALUES ";
  int n = 0;
  for (auto age : {1h, 20h, 50h, 200h, 400h, 700h, 5000h}) {
    for (int key = 0; key < 4; ++key) {
      if (n++ > 0) sql += ", ";
      sql += "('k-" + std::to_string(key) + "', '" +
             (key % 2 == 0 ? std::string("www.youtube.com")
                           : "site" + std::to_string(n) + ".example") +
             "', " + std::to_string(100 * n) + ", " + at(kNow - age) + ")";
    }
  }
  must(store, sql);
  must(store,
       "INSERT INTO traffic_monthly (uuid, year_month, bytes) VALUES ('k-0', '2025-03', 5000), "
       "('k-1', '2025-02', 700), ('k-2', '2024-01', 9)");
}

void metrics(Store& store) {
  std::string sql =
      "INSERT INTO system_metrics (timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, "
      "active_connections, active_users) VALUES ";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + at(kNow - std::chrono::minutes(i * 7)) + ", " + std::to_string(i % 10) + ", 50, " +
           std::to_string(i) + ", 2, " + std::to_string(i % 5) + ", 1)";
  }
  must(store, sql);
}

// Three pending key events and one delivered 40 days ago.
void events(Store& store, bool withKeys = true) {
  if (withKeys) keys(store, 4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(addToSyncQueue(store, "create_user", keyEventPayload("k-" + std::to_string(i))));
  }
  must(store,
       "INSERT INTO sync_queue (action, payload, status, created_at, processed_at) VALUES "
       "('create_user', '{\"uuid\":\"old\"}', 'processed', " +
           at(kNow - 24h * 40) + ", " + at(kNow - 24h * 40) + ")");
}

ClashConnection connection(std::string id, std::string source, std::string host, std::int64_t up,
                           std::int64_t down) {
  ClashConnection out;
  out.ID = std::move(id);
  out.Metadata.SourceIP = std::move(source);
  out.Metadata.Host = std::move(host);
  out.Upload = up;
  out.Download = down;
  return out;
}

// --- Paths ---------------------------------------------------------------------------------

WalkPath route(const char* name, std::function<void(Store&)> seed, std::string method,
               std::string target, std::string body = "") {
  return {name, std::move(seed),
          [method, target, body](World& world) { return world.answer(method, target, body); }};
}

std::vector<WalkPath> walkedPaths() {
  std::vector<WalkPath> paths = {
      {"CreateKey", [](Store& s) { keys(s); },
       [](World& w) {
         return w.answer("POST", "/api/users",
                         R"({"uuid":"new-key","router_name":"new","router_id":"r0",)"
                         R"("email":"n@example.com","expires_at":"2099-01-01T00:00:00Z"})");
       },
       true, true},
      {"DeleteKey", [](Store& s) { keys(s); },
       [](World& w) { return w.answer("DELETE", "/api/users/k-5"); }, true, true},
      route(
          "ListKeys", [](Store& s) { keys(s); }, "GET", "/api/users"),
      {"BatchReplace", [](Store& s) { keys(s); },
       [](World& w) {
         return w.answer("PUT", "/api/users/batch",
                         R"({"users":[{"uuid":"k-1","router_id":"r1"},)"
                         R"({"uuid":"b-1","expires_at":"2099-01-01T00:00:00Z"}]})");
       },
       true},
      route(
          "ListRouters", [](Store& s) { keys(s); }, "GET", "/api/routers"),
      route(
          "UpdateRouter", [](Store& s) { keys(s); }, "PUT", "/api/routers/r1",
          R"({"name":"renamed","metadata":"x"})"),
      {"ReloadConfig", [](Store& s) { keys(s); },
       [](World& w) { return w.answer("POST", "/api/config/reload"); }, true},
      route(
          "RouterConfig", [](Store& s) { keys(s); }, "GET", "/api/config/router/r1"),
      route("UserTraffic", traffic, "GET", "/api/stats/traffic/k-0"),
      route("TopDomains", traffic, "GET", "/api/stats/domains/top"),
      route("PushStats", traffic, "POST", "/api/stats/push",
            R"({"stats":[{"uuid":"k-1","domain":"pushed.example","bytes":77},)"
            R"({"uuid":"k-2","domain":"www.youtube.com","bytes":5}]})"),
      route("KeyDomains", traffic, "GET", "/api/stats/domains/k-0"),
      route("TopUsers", traffic, "GET", "/api/stats/top-users"),
      route("AllKeysMonthly", traffic, "GET", "/api/stats/monthly"),
      route("CurrentMetrics", metrics, "GET", "/api/metrics/current"),
      route("MetricsHistory", metrics, "GET", "/api/metrics/history?period=24h"),
      // The poll's store half: its rows and their totals in one transaction. (The whole poll,
      // with its attribution, waits below.)
      {"PollRows", traffic,
       [](World& w) {
         const std::vector<TrafficRow> rows = {{"k-1", "a.example", 10},
                                               {"k-1", "a.example", 5},
                                               {"k-2", "b.example", 7},
                                               {"k-3", "www.youtube.com", 3}};
         auto stored = saveTrafficRows(*w.agent().store, rows, kNow);
         if (!stored) return World::result(std::unexpected(stored.error()));
         std::string flags;
         for (bool row : stored->stored) flags += row ? '1' : '0';
         // A row refused is counted at the next poll, and the poller reports it.
         return Outcome{flags.find('0') != std::string::npos, flags};
       }},
      {"Regeneration", [](Store& s) { keys(s); },
       [](World& w) { return World::result(regenerateSingBoxConfig(w.agent())); }, true},
      {"ExpiryCheck",
       [](Store& s) {
         keys(s, 20);
         must(s,
              "UPDATE users SET expires_at = '2001-01-01 00:00:00' WHERE uuid IN ('k-1', 'k-2')");
       },
       [](World& w) { return World::result(checkExpiredKeys(w.agent())); }, true},
      {"Rollup", traffic,
       [](World& w) {
         // The first roll-up resets March (no reset recorded yet), folds and prunes; the second,
         // on 1 April, resets March's rows into their month.
         return w.task([&] {
           aggregateStats(w.agent(), kNow);
           aggregateStats(w.agent(), kNow + 24h * 12);
         });
       }},
      {"Cleanup",
       [](Store& s) {
         traffic(s);
         events(s, false);
       },
       [](World& w) {
         CleanupOptions options;
         options.deleteBatchRows = 2;
         options.compactStepPages = 2;
         // Its later steps (delivered events, compaction) log their failures and go on.
         return w.taskResult([&] {
           return cleanupOldTraffic(
               *w.agent().store, kNow, [](std::chrono::microseconds) { return true; }, options);
         });
       }},
      {"MetricsSample", metrics,
       [](World& w) {
         SystemMetrics sample;
         sample.Timestamp = kNow;
         sample.CPUUsage = 12.5;
         sample.ActiveConnections = 3;
         return World::result(saveSystemMetrics(*w.agent().store, sample));
       }},
      {"MetricsRollups", metrics,
       [](World& w) {
         if (auto five = aggregate5MinuteMetrics(*w.agent().store, kNow); !five) {
           return World::result(five);
         }
         if (auto hourly = aggregateHourlyMetrics(*w.agent().store, kNow); !hourly) {
           return World::result(hourly);
         }
         return World::result(cleanupOldMetrics(*w.agent().store, kNow + 24h * 3));
       }},
      {"EventPush", [](Store& s) { events(s); },
       [](World& w) {
         w.panel();
         return w.task([&] { processSyncQueue(w.agent()); });
       }},
      {"FullSync", [](Store& s) { keys(s, 30); },
       [](World& w) {
         w.panel().set("GET /api/plek/node-7/users", 200,
                       R"({"users":[{"uuid":"k-1","router_name":"a"},{"uuid":"p-2",)"
                       R"("router_name":"b","expires_at":"2099-01-01T00:00:00Z"}]})");
         return w.task([&] { performFullSync(w.agent()); });
       },
       true},
      // The statistics' sums: a failed read is a 500, never a 0.
      route("KeyStats", traffic, "GET", "/api/stats/k-0"),
      route("ServerStats", traffic, "GET", "/api/stats/server"),
      route("KeyMonthly", traffic, "GET", "/api/stats/monthly/k-0"),
      // The router sightings, the attribution's key look-ups and the last successful poll.
      {"Poll", [](Store& s) { keys(s, 6); },
       [](World& w) {
         w.streamEntry("1", "router-1", "10.1.0.1", kNow);
         w.streamEntry("2", "router-2", "10.1.0.2", kNow);
         return w.task([&] {
           ClashConnections first;
           first.Connections.push_back(connection("c1", "10.1.0.1", "a.example", 100, 1000));
           first.Connections.push_back(connection("c2", "10.1.0.2", "b.example", 10, 20));
           accountSnapshot(w.poller(), first, kNow);
           ClashConnections second;
           second.Connections.push_back(connection("c1", "10.1.0.1", "a.example", 300, 1500));
           second.Connections.push_back(connection("c3", "10.1.0.2", "c.example", 1, 2));
           accountSnapshot(w.poller(), second, kNow + 2min);
         });
       }},
  };
  return paths;
}

class StoreFaultWalk : public ::testing::TestWithParam<WalkPath> {};

// One run of the path from its seed, with a fault armed at call `nth`, or none.
struct WalkRun {
  Outcome outcome;
  bool met = false;
  std::string state;
};

TEST_P(StoreFaultWalk, EveryFaultIsReportedOrChangesNothing) {
  testing_support::ScopedTimeZone utc("UTC");
  const WalkPath& path = GetParam();
  FaultVfs vfs;

  auto runOnce = [&](const Fault* fault, std::uint64_t nth, bool persistent) {
    WalkRun run;
    World world(vfs, path);
    world.open();
    if (::testing::Test::HasFatalFailure()) return run;
    if (fault != nullptr) vfs.arm(*fault, nth, persistent);
    run.outcome = path.run(world);
    run.met = vfs.fired();
    vfs.disarm();
    run.state = world.state();
    world.checkInvariants(run.outcome);
    world.close();
    return run;
  };

  const WalkRun clean = runOnce(nullptr, 0, false);
  ASSERT_FALSE(clean.outcome.reported) << "the clean run failed: " << clean.outcome.answer;

  std::uint64_t injected = 0;
  // Walks one kind of fault, N = 1, 2, ... until a run no longer meets it; false once a check
  // failed (the rest would repeat it).
  auto walk = [&](const Fault& fault, bool persistent) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(path.name) + ": " + fault.name + " at call " + std::to_string(nth) +
                   (persistent ? " and every call after it" : " once"));
      const WalkRun run = runOnce(&fault, nth, persistent);
      if (::testing::Test::HasFailure()) return false;
      if (!run.met) return true;
      ++injected;
      if (!run.outcome.reported) {
        // A success is the clean run's answer and leaves the clean run's store.
        EXPECT_EQ(run.outcome.answer, clean.outcome.answer);
        EXPECT_EQ(run.state, clean.state);
        if (::testing::Test::HasFailure()) return false;
      }
    }
  };
  // Each fault once at the Nth call, then the I/O errors and the full disk from the Nth call on
  // (so the rollback fails too). A lock stays busy only while another connection holds it: that
  // one is walked once only (SQLite's own retries for a busy log index take seconds).
  for (const bool persistent : {false, true}) {
    for (const Fault& fault : kFaults) {
      if (persistent && fault.code == SQLITE_BUSY) continue;
      if (!walk(fault, persistent)) return;
    }
  }
  RecordProperty("injected", static_cast<int>(injected));
  std::printf("%s: %llu faulted calls\n", path.name, static_cast<unsigned long long>(injected));
}

// A read of the keys that fails at any page fails the regeneration and the listing: the
// document on disk, sing-box and the answer never carry fewer keys.
TEST(StoreFaultWalkKeys, AFailedKeyReadFailsTheRegenerationAndTheListingWhereverItFalls) {
  FaultVfs vfs;
  const WalkPath path{"Keys", [](Store& s) { keys(s); }, {}};
  const Fault read = kFaults[0];
  std::uint64_t met = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth));
    World world(vfs, path);
    world.open();
    ASSERT_TRUE(regenerateSingBoxConfig(world.agent()));
    const std::string before = world.readFile("config.json");
    world.takeCalls();
    // Written by another connection: the pool's page caches start over, so the reads below go
    // to the file.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(world.agent().store->path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE users SET is_active = 0 WHERE uuid = 'k-100'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    vfs.arm(read, nth);
    auto regenerated = regenerateSingBoxConfig(world.agent());
    const bool regenerationMet = vfs.fired();
    vfs.arm(read, nth);
    const Outcome listed = world.answer("GET", "/api/users");
    const bool listingMet = vfs.fired();
    vfs.disarm();
    if (regenerationMet) {
      ASSERT_FALSE(regenerated);
      EXPECT_TRUE(regenerated.error().message.starts_with("failed to get active users: "))
          << regenerated.error().message;
      EXPECT_EQ(world.readFile("config.json"), before);
      EXPECT_EQ(world.takeCalls(), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(regenerated);
      EXPECT_NE(world.readFile("config.json"), before);
    }
    if (listingMet) {
      EXPECT_EQ(listed.answer, R"({"error":"disk I/O error"})");
    } else {
      EXPECT_TRUE(listed.answer.starts_with("200 {\"count\":118,")) << listed.answer.substr(0, 40);
    }
    world.close();
    if (!regenerationMet && !listingMet) break;
    ++met;
  }
  EXPECT_GE(met, 3u);  // the keys span several pages
}

// The streamed listing's count, which its head carries: a read that fails at any page of the
// counting pass fails the listing before the head, never counts fewer keys.
TEST(StoreFaultWalkKeys, TheStreamedListingsCountFailsAtAnyFailedRead) {
  FaultVfs vfs;
  const WalkPath path{"Keys", [](Store& s) { keys(s); }, {}};
  std::uint64_t met = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth));
    World world(vfs, path);
    world.open();
    vfs.arm(kFaults[0], nth);
    {
      auto reader = ActiveUserReader::open(*world.agent().store);
      if (!vfs.fired()) {
        ASSERT_TRUE(reader) << reader.error().message;
        EXPECT_EQ(reader->count(), 119u);
        break;
      }
      ++met;
      ASSERT_FALSE(reader) << "counted " << reader->count();
      EXPECT_EQ(reader.error().message, "disk I/O error");
    }
    vfs.disarm();
    world.close();
  }
  vfs.disarm();
  EXPECT_GE(met, 3u);
}

// The streamed listing's reader counts the rows before the head goes out; a read that fails
// after that is an error, which ends the answer without its closing chunk, never the end of the
// rows. More keys than its page cache holds, so the second pass reads the file again.
TEST(StoreFaultWalkKeys, AReadFailingAfterTheStreamedListingsCountIsAnError) {
  FaultVfs vfs;
  const WalkPath path{"Keys", [](Store& s) { keys(s, 2000); }, {}};
  World world(vfs, path);
  world.open();
  {
    auto reader = ActiveUserReader::open(*world.agent().store);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->count(), 1999u);
    vfs.arm(kFaults[0], 1);
    std::size_t handed = 0;
    auto more = reader->read([&handed](const User&) {
      ++handed;
      return true;
    });
    EXPECT_TRUE(vfs.fired());
    vfs.disarm();
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "disk I/O error");
    EXPECT_LT(handed, 1999u);
  }  // the reader's lease goes back before the store closes
  world.close();
}

std::string pathName(const ::testing::TestParamInfo<WalkPath>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Paths, StoreFaultWalk, ::testing::ValuesIn(walkedPaths()), pathName);

}  // namespace
}  // namespace tarvo
