#include "stats/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_server.h"
#include "operator_metrics_support.h"
#include "stats_fixture.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::utcTime;

const TimePoint kNow = utcTime(2025, 3, 10, 12, 0, 0);

// The poller counts upload and download together, so a test that cares only about the sum can
// leave download at 0.
ClashConnection connection(std::string id, std::string source, std::string host,
                           std::int64_t upload, std::int64_t download = 0,
                           std::string destination = "") {
  ClashConnection c;
  c.ID = std::move(id);
  c.Metadata.SourceIP = std::move(source);
  c.Metadata.Host = std::move(host);
  c.Metadata.DestinationIP = std::move(destination);
  c.Upload = upload;
  c.Download = download;
  return c;
}

ClashConnections snapshotOf(std::vector<ClashConnection> connections) {
  ClashConnections snapshot;
  snapshot.Connections.assign(connections.begin(), connections.end());
  return snapshot;
}

class PollerTest : public test_support::StatsFixture {
 protected:
  bool poll(const std::vector<ClashConnection>& connections, TimePoint at = kNow) {
    return accountSnapshot(poller(), snapshotOf(connections), at);
  }
  // "id uuid bytes" per cache entry, sorted by id.
  std::vector<std::string> cache() {
    std::map<std::string, std::string> sorted;
    for (const auto& [id, entry] : poller().cacheEntries()) {
      sorted[id] = entry.UUID + " " + std::to_string(entry.LastBytes);
    }
    std::vector<std::string> out;
    for (const auto& [id, text] : sorted) out.push_back(id + " " + text);
    return out;
  }
  std::uint64_t failures(FailedStep step) {
    return agent().counters.failedSteps[static_cast<std::size_t>(step)].get();
  }
};

// A usable stream entry decides first; without one the connection goes to the active key if there
// is exactly one. With two active keys and no entry it is left uncounted rather than guessed.
TEST_F(PollerTest, AttributionByStreamEntryThenTheOnlyActiveKey) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, bool>> keys;  // uuid, router name, active
    std::vector<std::tuple<std::string, std::string, int>> stream;  // router, source, age (s)
    std::vector<std::string> expected;
  };
  // The age limit is exclusive: an entry 299 seconds old still places the connection, one 300
  // seconds old does not.
  const std::vector<Case> cases = {
      {"one active key takes what the stream cannot place", {{"k1", "r1", true}}, {},
       {"k1 a.example 100"}},
      {"two keys and no stream entry: nothing counted",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {}, {}},
      {"the stream entry names the second key",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {{"r2", "10.0.0.1", 10}},
       {"k2 a.example 100"}},
      {"an entry quiet for almost five minutes still places it",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {{"r2", "10.0.0.1", 299}},
       {"k2 a.example 100"}},
      {"an entry five minutes old does not",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {{"r2", "10.0.0.1", 300}}, {}},
      {"an entry without a router name does not",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {{"", "10.0.0.1", 1}}, {}},
      {"an entry of another address does not",
       {{"k1", "r1", true}, {"k2", "r2", true}}, {{"r2", "10.0.0.9", 1}}, {}},
      {"an inactive key's name falls back to the only active key",
       {{"k1", "r1", true}, {"k2", "r2", false}}, {{"r2", "10.0.0.1", 1}},
       {"k1 a.example 100"}},
      {"no active key at all", {{"k2", "r2", false}}, {{"r2", "10.0.0.1", 1}}, {}},
  };
  for (const auto& c : cases) {
    // The cases reuse the connection id c1, so rows, stream and cache are cleared each time. A
    // cached key or base left from the case before would change the result of the next.
    exec("DELETE FROM users; DELETE FROM traffic;");
    {
      stream().clear();
    }
    {
      poller().clearCache();
    }
    for (const auto& [uuid, name, active] : c.keys) addKey(uuid, name, active);
    int number = 1;
    for (const auto& [router, source, age] : c.stream) {
      streamEntry(std::to_string(number++), router, source, kNow - seconds(age));
    }
    poll({connection("c1", "10.0.0.1", "a.example", 60, 40)});
    EXPECT_EQ(trafficRows(), c.expected) << c.name;
    // A connection that found no key gets no cache entry either, so nothing is remembered as its
    // base.
    EXPECT_EQ(cache().size(), c.expected.size()) << c.name;
  }
}

TEST_F(PollerTest, ExpiredKeysDoNotCountAsTheOnlyKey) {
  addKey("k1", "r1");
  addKey("k2", "r2");
  // k2 stays active but is past its expiry, which leaves k1 as the only candidate. The date is
  // relative to SQLite's own clock, not to kNow.
  exec("UPDATE users SET expires_at = datetime('now', '-1 day') WHERE uuid = 'k2'");
  poll({connection("c1", "10.0.0.1", "a.example", 5)});
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 5"));
}

// The first sight counts the whole counter, c1 giving 100 + 50 = 150. Later polls count the
// difference: c3 goes from 7 to 9 and adds 2. c2 falls from 10 to 4, which adds no row but makes 4
// the new base, so 6 at the third poll adds 2.
TEST_F(PollerTest, RowsCarryTheGrowthOfEachCounter) {
  addKey("k1", "r1");
  poll({connection("c1", "10.0.0.1", "a.example", 100, 50),   // first sight: whole counter
        connection("c2", "10.0.0.1", "", 10, 0, "1.2.3.4"),   // no host: destination address
        connection("c3", "10.0.0.1", "", 7, 0, "")});          // neither: empty domain
  poll({connection("c1", "10.0.0.1", "a.example", 100, 50),    // unchanged: no row
        connection("c2", "10.0.0.1", "", 4, 0, "1.2.3.4"),     // went down: no row, new base
        connection("c3", "10.0.0.1", "", 9, 0, "")},
       kNow + seconds(120));
  poll({connection("c2", "10.0.0.1", "", 6, 0, "1.2.3.4")}, kNow + seconds(240));
  // A poll's rows go in key and domain order.
  EXPECT_THAT(trafficRows(), ElementsAre("k1  7", "k1 1.2.3.4 10", "k1 a.example 150", "k1  2",
                                         "k1 1.2.3.4 2"));
  // Connections the last snapshot no longer holds are closed: their entries go.
  EXPECT_THAT(cache(), ElementsAre("c2 k1 6"));
}

// With two active keys and an empty stream, c1 could not be placed afresh. The cache entry still
// names k2, so the later growth of 4000 and 4000 goes there.
TEST_F(PollerTest, AnAttributedConnectionKeepsItsKeyWhenTheStreamForgetsIt) {
  addKey("k1", "r1");
  addKey("k2", "r2");
  streamEntry("7", "r2", "10.0.0.1", kNow - seconds(5));
  poll({connection("c1", "10.0.0.1", "video.example", 1000)});
  {
    stream().clear();  // a half-close line, or the entry aged out
  }
  poll({connection("c1", "10.0.0.1", "video.example", 5000)}, kNow + seconds(120));
  poll({connection("c1", "10.0.0.1", "video.example", 9000)}, kNow + seconds(240));
  EXPECT_THAT(trafficRows(), ElementsAre("k2 video.example 1000", "k2 video.example 4000",
                                         "k2 video.example 4000"));
}

// The address moves from r2 to r1 between the polls. The base stays with the connection, so k1
// gets only the growth, 30 - 10 = 20, and k2 keeps the 10 already stored.
TEST_F(PollerTest, TheStreamWinsOverTheCachedKey) {
  addKey("k1", "r1");
  addKey("k2", "r2");
  streamEntry("7", "r2", "10.0.0.1", kNow - seconds(5));
  poll({connection("c1", "10.0.0.1", "a.example", 10)});
  streamEntry("7", "r1", "10.0.0.1", kNow + seconds(100));
  poll({connection("c1", "10.0.0.1", "a.example", 30)}, kNow + seconds(120));
  EXPECT_THAT(trafficRows(), ElementsAre("k2 a.example 10", "k1 a.example 20"));
}

TEST_F(PollerTest, AFailedInsertLeavesTheBaseSoTheBytesCountAtTheNextPoll) {
  addKey("k1", "r1");
  poll({connection("c1", "10.0.0.1", "a.example", 100), connection("c2", "10.0.0.1", "b.example", 5)});
  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain = 'a.example' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ::testing::internal::CaptureStderr();
  poll({connection("c1", "10.0.0.1", "a.example", 300), connection("c2", "10.0.0.1", "b.example", 8),
        connection("c3", "10.0.0.1", "a.example", 50)},
       kNow + seconds(120));
  // One line for the poll, with the store's own reason.
  EXPECT_THAT(testing_support::logLines(::testing::internal::GetCapturedStderr()),
              ElementsAre("Traffic rows not stored, counted at the next poll: 2 (first error: "
                          "disk full)"));
  EXPECT_EQ(failures(FailedStep::PollRow), 2u);
  EXPECT_THAT(cache(), ElementsAre("c1 k1 100", "c2 k1 8"));
  exec("DROP TRIGGER refuse");
  poll({connection("c1", "10.0.0.1", "a.example", 300), connection("c2", "10.0.0.1", "b.example", 8),
        connection("c3", "10.0.0.1", "a.example", 50)},
       kNow + seconds(240));
  // c1 and c3 of the last poll share a key and a domain: one row that stands for both.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 100", "k1 b.example 5", "k1 b.example 3",
                                         "k1 a.example 250"));
  EXPECT_THAT(rows("SELECT row_count FROM traffic ORDER BY id DESC LIMIT 1"), ElementsAre("2"));
}

TEST_F(PollerTest, EntriesLastAsLongAsTheirConnectionsWhateverTheTimeBetweenPolls) {
  addKey("k1", "r1");
  // Both connections share a key and a domain, so their 10 + 10 go in as one row of 20.
  poll({connection("c1", "10.0.0.1", "a.example", 10), connection("c2", "10.0.0.1", "a.example", 10)});
  // An hour without a poll (the agent was down): the open connection still has its base.
  poll({connection("c1", "10.0.0.1", "a.example", 25)}, kNow + std::chrono::hours(1));
  EXPECT_THAT(cache(), ElementsAre("c1 k1 25"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 20", "k1 a.example 15"));
}

// Two keys are active and the new stream is empty, so only the restored cache can place c1. Its
// growth is 2600 - 2000 = 600; without the restored base the whole 2600 would count again. c2 was
// never placed, so it was not stored and stays uncounted.
TEST_F(PollerTest, ARestartGoesOnFromTheLastStoredPoll) {
  addKey("k1", "r1");
  addKey("k2", "r2");
  streamEntry("7", "r2", "10.0.0.2", kNow - seconds(5));
  poll({connection("c1", "10.0.0.2", "video.example", 2000),
        connection("c2", "10.0.0.9", "other.example", 50)});  // placed by nothing
  // A new process: the stream starts empty, the cache comes back from the store.
  LogStreamReader freshStream;
  Poller restarted(agent(), freshStream);
  auto restored = restarted.restoreCache();
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(*restored, 1u);
  accountSnapshot(restarted,
                  snapshotOf({connection("c1", "10.0.0.2", "video.example", 2600),
                              connection("c2", "10.0.0.9", "other.example", 80)}),
                  kNow + seconds(120));
  EXPECT_THAT(trafficRows(), ElementsAre("k2 video.example 2000", "k2 video.example 600"));
  EXPECT_EQ(restarted.cacheEntries().at("c1").UUID, "k2");
}

// The first poll runs before the triggers exist, so poll_state already has its row and the next
// write to it must fail. That failure has to undo the traffic rows as well, otherwise the next
// poll would count the same bytes twice.
TEST_F(PollerTest, RowsAndCacheAreStoredTogetherOrNotAtAll) {
  addKey("k1", "r1");
  poll({connection("c1", "10.0.0.1", "a.example", 100)});
  // One trigger covers an update and the other an insert over the existing row, so the write is
  // refused whichever statement the store uses.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON poll_state BEGIN SELECT RAISE(ABORT, 'disk full'); "
       "END; CREATE TRIGGER refuse_new BEFORE INSERT ON poll_state WHEN EXISTS "
       "(SELECT 1 FROM poll_state) BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ::testing::internal::CaptureStderr();
  poll({connection("c1", "10.0.0.1", "a.example", 300), connection("c2", "10.0.0.1", "b.example", 7)},
       kNow + seconds(120));
  EXPECT_THAT(testing_support::logLines(::testing::internal::GetCapturedStderr()),
              ElementsAre(testing::StartsWith("Failed to store traffic: ")));
  // Both the table and the memory are back at the first poll, so the retry counts c1's 300 - 100 =
  // 200 and c2's 7.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 100"));
  EXPECT_THAT(cache(), ElementsAre("c1 k1 100"));
  exec("DROP TRIGGER refuse; DROP TRIGGER refuse_new");
  poll({connection("c1", "10.0.0.1", "a.example", 300), connection("c2", "10.0.0.1", "b.example", 7)},
       kNow + seconds(240));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 100", "k1 a.example 200", "k1 b.example 7"));
  LogStreamReader freshStream;
  Poller restarted(agent(), freshStream);
  ASSERT_TRUE(restarted.restoreCache().has_value());
  // The successful poll stored both entries, so a new process gets c1 and c2 back.
  EXPECT_EQ(restarted.cacheSize(), 2u);
}

// "id uuid bytes time" per entry, by id: what a restart must get back (the poll count aside).
std::vector<std::string> described(const std::map<std::string, ConnectionCache>& entries) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries) {
    out.push_back(id + " " + entry.UUID + " " + std::to_string(entry.LastBytes) + " " +
                  std::to_string(entry.LastUpdate.time_since_epoch().count()));
  }
  return out;
}

TEST_F(PollerTest, APollWritesOnlyTheEntriesItChangesAndARestartReadsThemAllBack) {
  addKey("k1", "r1");
  // The triggers note each write to poll_connections in the order it happens, which lets the test
  // check the rows touched and not just the final contents.
  exec("CREATE TABLE writes (what TEXT);"
       "CREATE TRIGGER put AFTER INSERT ON poll_connections "
       "BEGIN INSERT INTO writes VALUES ('insert ' || NEW.id); END;"
       "CREATE TRIGGER change AFTER UPDATE ON poll_connections "
       "BEGIN INSERT INTO writes VALUES ('update ' || NEW.id); END;"
       "CREATE TRIGGER drop_ AFTER DELETE ON poll_connections "
       "BEGIN INSERT INTO writes VALUES ('delete ' || OLD.id); END;");
  // Empties the log after reading it, so each check sees only the writes since the one before.
  auto writes = [&] {
    auto done = rows("SELECT what FROM writes ORDER BY rowid");
    exec("DELETE FROM writes");
    return done;
  };
  // Restores into a new Poller and compares it with the live one. An ASSERT in here ends only this
  // lambda, so `when` tells which poll the failure belongs to.
  auto expectARestartGetsTheCache = [&](const char* when) {
    LogStreamReader freshStream;
    Poller restarted(agent(), freshStream);
    ASSERT_TRUE(restarted.restoreCache().has_value()) << when;
    EXPECT_EQ(described(restarted.cacheEntries()), described(poller().cacheEntries())) << when;
  };
  // Given in another order than their ids: the writes go in id order all the same.
  poll({connection("c3", "10.0.0.1", "a.example", 10), connection("c1", "10.0.0.1", "a.example", 100),
        connection("c2", "10.0.0.1", "b.example", 50)});
  EXPECT_THAT(writes(), ElementsAre("insert c1", "insert c2", "insert c3"));
  expectARestartGetsTheCache("first poll");

  // c1 moved no byte (only its time moves, which is the poll's), c2 grew, c3 is gone, c4 is new.
  poll({connection("c4", "10.0.0.1", "a.example", 5), connection("c1", "10.0.0.1", "a.example", 100),
        connection("c2", "10.0.0.1", "b.example", 70)},
       kNow + seconds(120));
  // Changed and new entries are written first, in id order, and closed ones are deleted after
  // them.
  EXPECT_THAT(writes(), ElementsAre("update c2", "insert c4", "delete c3"));
  expectARestartGetsTheCache("second poll");

  // c2's row is refused: it keeps its base and the time it was set, which is no longer the poll's.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.domain = 'b.example' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  poll({connection("c4", "10.0.0.1", "a.example", 5), connection("c1", "10.0.0.1", "a.example", 100),
        connection("c2", "10.0.0.1", "b.example", 90)},
       kNow + seconds(240));
  // c2's base stays at 70, yet its row is written: its time no longer matches the poll's, so the
  // row has to hold it for a restart to get it back.
  EXPECT_THAT(writes(), ElementsAre("update c2"));
  EXPECT_EQ(poller().cacheEntries().at("c2").LastUpdate, kNow + seconds(120));
  expectARestartGetsTheCache("a refused row");

  // The row is stored this time: c2 gets its new base, set at the poll's time again.
  exec("DROP TRIGGER refuse");
  const std::vector<ClashConnection> steady = {connection("c4", "10.0.0.1", "a.example", 5),
                                               connection("c1", "10.0.0.1", "a.example", 100),
                                               connection("c2", "10.0.0.1", "b.example", 90)};
  // The growth is taken from the base that stayed at 70, so this poll stores the 90 - 70 = 20
  // refused before.
  poll(steady, kNow + seconds(360));
  EXPECT_THAT(writes(), ElementsAre("update c2"));
  // Nothing moved: no entry is written, only the poll's time.
  poll(steady, kNow + seconds(480));
  // Unchanged entries take their time from the stored poll time, so a quiet poll costs no write
  // per connection, and a restart still gets the right times.
  EXPECT_THAT(writes(), IsEmpty());
  expectARestartGetsTheCache("a poll where nothing moved");
  // The first poll's two a.example connections went in as one row.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 110", "k1 b.example 50", "k1 a.example 5",
                                         "k1 b.example 20", "k1 b.example 20"));
}

TEST_F(PollerTest, APollerThatDidNotRestoreTheCacheRewritesTheStoredOneWhole) {
  addKey("k1", "r1");
  poll({connection("c1", "10.0.0.1", "a.example", 100), connection("c2", "10.0.0.1", "a.example", 5)});
  // Another process whose restore failed: its memory is empty, the store still holds c1 and c2.
  LogStreamReader freshStream;
  Poller unrestored(agent(), freshStream);
  // The empty memory knows nothing of c1, so writing only the differences would leave its stored
  // row behind. The first store of such a poller must replace the old rows.
  accountSnapshot(unrestored, snapshotOf({connection("c2", "10.0.0.1", "a.example", 5)}),
                  kNow + seconds(120));
  EXPECT_THAT(rows("SELECT id || ' ' || last_bytes FROM poll_connections"), ElementsAre("c2 5"));
}

TEST_F(PollerTest, TheRouterOfTheKeyIsSeenFromTheLastConnectionsAddress) {
  addKey("k1", "r1", true, "router-1");
  addKey("k2", "r2", true, "router-1");
  addKey("k3", "r3");  // no router
  exec("INSERT INTO routers (id, name) VALUES ('router-1', 'Home'), ('router-2', 'Other')");
  streamEntry("1", "r1", "10.0.0.1", kNow);
  streamEntry("2", "r2", "10.0.0.2", kNow);
  streamEntry("3", "r3", "10.0.0.3", kNow);
  poll({connection("c1", "10.0.0.2", "a.example", 1), connection("c2", "10.0.0.1", "a.example", 1),
        connection("c3", "10.0.0.3", "a.example", 1)});
  EXPECT_THAT(rows("SELECT id || ' ' || COALESCE(last_ip, '-') || ' ' || (last_seen IS NOT NULL) "
                   "FROM routers ORDER BY id"),
              ElementsAre("router-1 10.0.0.1 1", "router-2 - 0"));
}

TEST_F(PollerTest, AKeyLookUpThatFailsIsReportedAndItsConnectionsCountOnceLater) {
  struct Case {
    std::string name;
    bool streamEntry;  // whether the stream names the connection's router
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the stream's look-up and then the only key's", true,
       {"Failed to look up the keys of the log stream's router names: no such table: users",
        "Failed to look up the only active key: no such table: users"}},
      {"the only key's", false, {"Failed to look up the only active key: no such table: users"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM users; DELETE FROM traffic;");
    stream().clear();
    poller().clearCache();
    const std::uint64_t before = failures(FailedStep::PollAttribution);
    addKey("k1", "r1");
    if (c.streamEntry) streamEntry("1", "r1", "10.0.0.1", kNow);
    exec("ALTER TABLE users RENAME TO hidden");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(poll({connection("c1", "10.0.0.1", "a.example", 100)}));
    EXPECT_EQ(testing_support::logLines(::testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_EQ(failures(FailedStep::PollAttribution) - before, c.lines.size());
    // Not read as "no key": nothing is counted, and nothing is cached that would hide the bytes.
    EXPECT_THAT(trafficRows(), IsEmpty());
    EXPECT_THAT(cache(), IsEmpty());
    exec("ALTER TABLE hidden RENAME TO users");
    EXPECT_TRUE(poll({connection("c1", "10.0.0.1", "a.example", 130)}, kNow + seconds(120)));
    EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 130"));
  }
}

TEST_F(PollerTest, RouterSightingsThatFailAreLoggedAndCounted) {
  addKey("k1", "r1", true, "router-1");
  addKey("k2", "r2", true, "router-2");
  exec("INSERT INTO routers (id, name) VALUES ('router-1', 'One'), ('router-2', 'Two')");
  streamEntry("1", "r1", "10.0.0.1", kNow);
  streamEntry("2", "r2", "10.0.0.2", kNow);
  // The update of one router is refused: the other is still seen.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON routers WHEN NEW.id = 'router-2' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ::testing::internal::CaptureStderr();
  poll({connection("c1", "10.0.0.1", "a.example", 1),
        connection("c2", "10.0.0.2", "a.example", 1)});
  EXPECT_THAT(testing_support::logLines(::testing::internal::GetCapturedStderr()),
              ElementsAre("Failed to record router sightings: 1 of 2 not stored: disk full"));
  EXPECT_EQ(failures(FailedStep::RouterSightings), 1u);
  EXPECT_THAT(rows("SELECT id || ' ' || COALESCE(last_ip, '-') FROM routers ORDER BY id"),
              ElementsAre("router-1 10.0.0.1", "router-2 -"));

  // Keys the stream no longer places have their routers looked up: that look-up fails too.
  exec("DROP TRIGGER refuse");
  stream().clear();
  exec("ALTER TABLE users RENAME TO hidden");
  ::testing::internal::CaptureStderr();
  poll({connection("c1", "10.0.0.1", "a.example", 2), connection("c2", "10.0.0.2", "a.example", 2)},
       kNow + seconds(120));
  EXPECT_THAT(testing_support::logLines(::testing::internal::GetCapturedStderr()),
              ElementsAre("Failed to look up the routers of the poll's keys: "
                          "no such table: users"));
  EXPECT_EQ(failures(FailedStep::RouterSightings), 2u);
  // The cached keys still count the traffic.
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 1", "k2 a.example 1", "k1 a.example 1",
                                         "k2 a.example 1"));
}

class PollerServerTest : public PollerTest {
 protected:
  // The handler reads body_ when a request comes in, so a test can change the answer between
  // polls. controllerUrl_ is set before the base SetUp, so that set-up already sees the loopback
  // address.
  void SetUp() override {
    server_.add("GET", "/connections",
                [this](const Request&) { return Response{200, "application/json", body_, {}, {}}; });
    server_.start();
    controllerUrl_ = server_.url();
    PollerTest::SetUp();
  }
  // Declared before server_, so it is destroyed after it: the server's handler refers to this
  // string.
  std::string body_;
  testing_support::LoopbackServer server_;
};

// A failed decode must not be taken for an empty snapshot, which would close the old connection
// and drop its entry. Here "upload" is a string where a number is needed.
TEST_F(PollerServerTest, AnAnswerThatDoesNotDecodeChangesNothing) {
  addKey("k1", "r1");
  poll({connection("old", "10.0.0.1", "a.example", 10)}, kNow - seconds(400));
  FakeClock clock(kNow);
  body_ = R"({"connections":[{"id":"c1","upload":"12"}]})";
  collectClashStats(poller(), clock);
  EXPECT_THAT(cache(), ElementsAre("old k1 10"));  // not even cleaned
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 10"));

  // c1 names no source address and is placed by the only active key. The answer no longer holds
  // "old", so its entry goes.
  body_ = R"({"connections":[{"id":"c1","upload":12,"metadata":{"host":"b.example"}}]})";
  collectClashStats(poller(), clock);
  EXPECT_THAT(cache(), ElementsAre("c1 k1 12"));
  EXPECT_THAT(trafficRows(), ElementsAre("k1 a.example 10", "k1 b.example 12"));
}

TEST_F(PollerServerTest, ConnectionsBeforeTheFaultInAnAnswerAreNotCountedEither) {
  // The answer is read connection by connection; the ones that decoded before the fault must
  // not reach the store or the cache.
  addKey("k1", "r1");
  FakeClock clock(kNow);
  // c1 and c2 decode, and the fault comes only in c3, whose upload is a boolean.
  body_ = R"({"connections":[{"id":"c1","upload":12,"metadata":{"host":"a.example"}},)"
          R"({"id":"c2","upload":5},{"id":"c3","upload":true}]})";
  collectClashStats(poller(), clock);
  EXPECT_THAT(cache(), IsEmpty());
  EXPECT_THAT(trafficRows(), IsEmpty());
}

// Runs three polls: one that fails to decode, one that succeeds at kNow, and one that fails two
// minutes later.
TEST_F(PollerServerTest, OnlyAPollThatFetchedAndDecodedItsSnapshotIsASuccess) {
  using testing_support::metricValue;
  const OperatorMetrics& metrics = agent().operatorMetrics;
  FakeClock clock(kNow);
  body_ = R"({"connections":[{"id":"c1","upload":"12"}]})";
  collectClashStats(poller(), clock);
  // Before the first success the metric has no value at all, rather than a time of zero.
  EXPECT_EQ(metricValue(metrics, "tarvo_agent_last_successful_poll_timestamp_seconds"),
            std::nullopt);

  body_ = R"({"connections":[]})";
  collectClashStats(poller(), clock);
  // The clock moves on so that the failed poll would leave another timestamp; the metric must
  // still show kNow.
  clock.advance(seconds(120));
  body_ = "not json";
  collectClashStats(poller(), clock);
  const double polledAt = std::chrono::duration<double>(kNow.time_since_epoch()).count();
  EXPECT_EQ(metricValue(metrics, "tarvo_agent_last_successful_poll_timestamp_seconds"), polledAt);
  // Every poll is timed, failed ones too, as the summary counts them.
  EXPECT_EQ(metricValue(metrics, "tarvo_agent_poll_latency_seconds"), 3);
  EXPECT_EQ(agent().counters.pollDuration.count.get(), 3u);
}

TEST_F(PollerServerTest, APollIsASuccessOnlyOnceItsBytesAreStored) {
  using testing_support::metricValue;
  const OperatorMetrics& metrics = agent().operatorMetrics;
  const auto unix = [](TimePoint at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };
  addKey("k1", "r1");
  FakeClock clock(kNow);
  body_ = R"({"connections":[{"id":"c1","upload":12,"metadata":{"host":"a.example"}}]})";
  collectClashStats(poller(), clock);
  ASSERT_EQ(metricValue(metrics, "tarvo_agent_last_successful_poll_timestamp_seconds"),
            unix(kNow));

  struct Case {
    std::string name;
    std::string fault;
  };
  const Case cases[] = {
      {"the poll's transaction fails",
       "CREATE TRIGGER refuse BEFORE INSERT ON poll_connections BEGIN SELECT RAISE(ABORT, "
       "'disk full'); END"},
      {"its row is refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON traffic BEGIN SELECT RAISE(ABORT, 'disk full'); "
       "END"},
      {"its key cannot be looked up", "ALTER TABLE users RENAME TO hidden"},
  };
  int upload = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poller().clearCache();  // so the key is looked up, not taken from the cache
    exec(c.fault);
    clock.advance(seconds(120));
    upload += 10;
    body_ = R"({"connections":[{"id":"c1","upload":)" + std::to_string(upload) +
            R"(,"metadata":{"host":"a.example"}}]})";
    ::testing::internal::CaptureStderr();
    collectClashStats(poller(), clock);
    (void)::testing::internal::GetCapturedStderr();  // the failure's own line, tested elsewhere
    EXPECT_EQ(metricValue(metrics, "tarvo_agent_last_successful_poll_timestamp_seconds"),
              unix(kNow)) << c.name;
    exec("DROP TRIGGER IF EXISTS refuse");
    if (c.fault.starts_with("ALTER")) exec("ALTER TABLE hidden RENAME TO users");
  }
  clock.advance(seconds(120));
  collectClashStats(poller(), clock);
  EXPECT_EQ(metricValue(metrics, "tarvo_agent_last_successful_poll_timestamp_seconds"),
            unix(clock.now()));
}

// A ticker that sets the clock to the next of `times` on each tick.
class ScriptedTicker : public Ticker {
 public:
  // Keeps a reference to the clock, so the clock must outlive the ticker. The collector has to be
  // given the same clock to see the times set here.
  ScriptedTicker(FakeClock& clock, std::vector<TimePoint> times)
      : clock_(clock), times_(std::move(times)) {}
  bool wait(std::stop_token) override {
    // Returning false once the times are used up ends the collector's loop, so the test runs one
    // poll per time in the list.
    if (next_ == times_.size()) return false;
    clock_.set(times_[next_++]);
    return true;
  }

 private:
  FakeClock& clock_;
  std::vector<TimePoint> times_;
  std::size_t next_ = 0;
};

// The first time at or after `from` whose local minute is `minute`.
TimePoint atLocalMinute(TimePoint from, int minute) {
  const int now = localMinute(from);
  // Adding 60 before the remainder keeps the result from going negative. From minute 12 to minute
  // 10 it is (10 - 12 + 60) % 60 = 58 minutes later, and for an equal minute it is 0.
  return from + std::chrono::minutes((minute - now + 60) % 60);
}

TEST_F(PollerServerTest, TheRollUpFollowsPollsThatEndAtAMultipleOfFiveMinutes) {
  body_ = R"({"connections":[]})";
  const TimePoint twelve = atLocalMinute(kNow, 12);
  const TimePoint month = twelve;  // the marker is per month; its presence shows a roll-up ran
  const std::string marker = path("vormi_reset_" + localYearMonth(month));
  FakeClock clock(twelve);
  {
    ScriptedTicker ticker(clock, {twelve});
    runStatsCollector(poller(), clock, ticker, {});
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(server_.received(), ElementsAre("GET /connections"));
  {
    ScriptedTicker ticker(clock, {atLocalMinute(twelve, 10)});
    runStatsCollector(poller(), clock, ticker, {});
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(server_.received().size(), 2u);
}

// GCC 12 at -Os warns that std::stop_source's own state "may be used uninitialized" once its
// constructor is inlined here: a false positive inside <stop_token>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(PeriodicTickerTest, FirstTickOnePeriodAfterStartAndMissedTicksCollapse) {
  FakeClock clock(kNow);
  PeriodicTicker ticker(clock, std::chrono::minutes(2));
  ASSERT_TRUE(ticker.wait({}));
  EXPECT_EQ(clock.now(), kNow + std::chrono::minutes(2));
  clock.advance(std::chrono::minutes(7));  // a long poll: ticks at 4, 6 and 8 fell due
  ASSERT_TRUE(ticker.wait({}));
  EXPECT_EQ(clock.now(), kNow + std::chrono::minutes(9));  // one taken at once
  ASSERT_TRUE(ticker.wait({}));
  EXPECT_EQ(clock.now(), kNow + std::chrono::minutes(10));  // cadence kept
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(ticker.wait(stopped.get_token()));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace tarvo
