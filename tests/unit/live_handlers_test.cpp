/*
 * Fills a log stream and a key table, calls the live-connection handlers directly and compares
 * their JSON bodies as whole texts. The agent's clock is a fake one standing at kNow, so an
 * entry's age is simply its offset from that constant. The last test runs a handler and a log line
 * on two threads, with a gate inside the SQL query fixing the order in which they proceed.
 */
#include "api/live_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logstream/reader.h"
#include "stats_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::utcTime;

const TimePoint kNow = utcTime(2025, 3, 10, 12, 0, 0);

class LiveHandlersTest : public test_support::StatsFixture {
 protected:
  void SetUp() override {
    StatsFixture::SetUp();
    // The agent gets a pointer, not a copy, so clock_ has to exist for as long as handlers are
    // called.
    agent().clock = &clock_;
  }
  std::string online() { return getOnlineStatusHandler(agent(), stream(), {}).body; }
  std::string keys() { return getKeysConnectionsHandler(agent(), stream(), {}).body; }
  std::string debug() { return getDebugConnectionsHandler(agent(), stream(), {}).body; }
  FakeClock clock_{kNow};
};

TEST_F(LiveHandlersTest, EmptyStreamGivesEmptyObjects) {
  EXPECT_EQ(online(), "{}");
  EXPECT_EQ(keys(), "{}");
  EXPECT_EQ(debug(), "{}");
}

TEST_F(LiveHandlersTest, AnswersShowRecentEntriesOfActiveKeys) {
  // +05:30, so local and UTC texts differ.
  testing_support::ScopedTimeZone zone("Asia/Kolkata");
  addKey("uuid-b", "homeB");
  addKey("uuid-a", "homeA");
  addKey("uuid-off", "off1", /*active=*/false);
  // 123,456 microseconds before 12:00:00 is 11:59:59.876544, shown below as 17:29:59.876544 in the
  // +05:30 zone.
  streamEntry("300", "homeA", "10.0.0.2", kNow - microseconds(123456));
  streamEntry("21", "homeA", "10.0.0.1", kNow);
  streamEntry("1000", "homeA", "10.0.0.1", kNow - seconds(30));
  streamEntry("4", "homeB", "", kNow);                // online, but no address to list
  streamEntry("5", "off1", "10.0.0.5", kNow);         // inactive key
  streamEntry("6", "ghost", "10.0.0.6", kNow);        // no key
  streamEntry("7", "", "10.0.0.7", kNow);             // no user line yet
  streamEntry("8", "homeB", "10.0.0.8", kNow - seconds(31));  // gone quiet

  EXPECT_EQ(online(), R"({"uuid-a":true,"uuid-b":true})");
  // The count is of different addresses, not entries: homeA has three entries but two addresses.
  // uuid-b is left out because its one recent entry has no address.
  EXPECT_EQ(keys(), R"({"uuid-a":{"count":2,"ips":["10.0.0.1","10.0.0.2"]}})");
  // Entries are listed here whatever their key's state. Their numbers sort as text, so "1000"
  // comes before "21", and whole seconds carry no fraction. Number 8, at 31 seconds, is already
  // too old.
  EXPECT_EQ(debug(),
            R"({"1000":{"LastSeen":"2025-03-10T17:29:30+05:30","RouterName":"homeA","SourceIP":"10.0.0.1"},)"
            R"("21":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"homeA","SourceIP":"10.0.0.1"},)"
            R"("300":{"LastSeen":"2025-03-10T17:29:59.876544+05:30","RouterName":"homeA","SourceIP":"10.0.0.2"},)"
            R"("4":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"homeB","SourceIP":""},)"
            R"("5":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"off1","SourceIP":"10.0.0.5"},)"
            R"("6":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"ghost","SourceIP":"10.0.0.6"},)"
            R"("7":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"","SourceIP":"10.0.0.7"}})");
}

TEST_F(LiveHandlersTest, AKeyTableThatCannotBeReadIsAnErrorNotNobodyOnline) {
  addKey("uuid-a", "homeA");
  streamEntry("1", "homeA", "10.0.0.1", kNow);
  exec("ALTER TABLE users RENAME TO hidden");
  for (const auto& handler : {&getOnlineStatusHandler, &getKeysConnectionsHandler}) {
    Response answer = handler(agent(), stream(), {});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"error":"no such table: users"})");
  }
  // The stream's own view needs no store.
  EXPECT_EQ(getDebugConnectionsHandler(agent(), stream(), {}).status, 200);
}

// Holds the SQL function hold() until opened: a query that calls it sits there meanwhile.
struct QueryGate {
  // Guards both flags below and also the test's own `applied`, which goes through set() and
  // waitFor() by reference.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // Runs on the handler's thread, in the middle of its query. The wait releases the lock, so the
  // test can set `open`; the result 1 then makes the WHERE clause true and lets the row through.
  static void hold(sqlite3_context* context, int, sqlite3_value**) {
    auto* gate = static_cast<QueryGate*>(sqlite3_user_data(context));
    std::unique_lock guard(gate->lock);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [gate] { return gate->open; });
    sqlite3_result_int(context, 1);
  }
  // Waits for `flag`; a minute stands for "never" on any machine.
  bool waitFor(const bool& flag) {
    // The predicate is tested before sleeping, so a flag set before this call is not missed.
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::minutes(1), [&flag] { return flag; });
  }
  void set(bool& flag) {
    std::lock_guard guard(lock);
    flag = true;
    changed.notify_all();
  }
};

TEST_F(LiveHandlersTest, TheReaderNeverWaitsForAHandlersQuery) {
  addKey("uuid-a", "homeA");
  streamEntry("1", "homeA", "10.0.0.1", kNow);
  QueryGate gate;
  {
    // The pool hands this connection out again next: the handler's query runs on it.
    auto connection = agent().store->acquire();
    ASSERT_TRUE(connection.has_value());
    // SQLite keeps such functions per connection, so hold() is known only to queries that run on
    // this one.
    ASSERT_EQ(sqlite3_create_function(connection->handle(), "hold", 0, SQLITE_UTF8, &gate,
                                      &QueryGate::hold, nullptr, nullptr),
              SQLITE_OK);
  }
  // The view takes over the table's name, so the handler's query reaches hold() without any change
  // to its text.
  exec("ALTER TABLE users RENAME TO key_rows; "
       "CREATE VIEW users AS SELECT * FROM key_rows WHERE hold()");
  std::string answer;
  std::jthread handler([&] { answer = keys(); });
  ASSERT_TRUE(gate.waitFor(gate.entered)) << "the handler never reached its query";

  // The handler is inside its query now: a log line must still go through.
  bool applied = false;
  // On its own thread, so that a blocked reader shows as a failed wait below and not as a test
  // that hangs.
  std::jthread reader([&] {
    stream().processLogEntry("info", "[9 0ms] inbound/vless[0]: inbound connection from 10.0.0.9:1",
                             kNow);
    gate.set(applied);
  });
  // EXPECT and not ASSERT: the gate must still be opened after a failure, or the handler's thread
  // could never be joined.
  EXPECT_TRUE(gate.waitFor(applied)) << "the reader waited for the handler's query";
  gate.set(gate.open);
  handler.join();
  reader.join();
  // Read only after the join, since the handler's thread writes it. Connection 9 has no router
  // name yet, so it cannot appear here.
  EXPECT_EQ(answer, R"({"uuid-a":{"count":1,"ips":["10.0.0.1"]}})");
  EXPECT_EQ(stream().allConnections().at("9").SourceIP, "10.0.0.9");
}

}  // namespace
}  // namespace tarvo
