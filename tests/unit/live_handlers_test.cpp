#include "api/live_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
    agent().clock = &clock_;
  }
  std::string online() { return getOnlineStatusHandler(agent(), {}).body; }
  std::string keys() { return getKeysConnectionsHandler(agent(), {}).body; }
  std::string debug() { return getDebugConnectionsHandler(agent(), {}).body; }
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
  streamEntry("300", "homeA", "10.0.0.2", kNow - microseconds(123456));
  streamEntry("21", "homeA", "10.0.0.1", kNow);
  streamEntry("1000", "homeA", "10.0.0.1", kNow - seconds(30));
  streamEntry("4", "homeB", "", kNow);                // online, but no address to list
  streamEntry("5", "off1", "10.0.0.5", kNow);         // inactive key
  streamEntry("6", "ghost", "10.0.0.6", kNow);        // no key
  streamEntry("7", "", "10.0.0.7", kNow);             // no user line yet
  streamEntry("8", "homeB", "10.0.0.8", kNow - seconds(31));  // gone quiet

  EXPECT_EQ(online(), R"({"uuid-a":true,"uuid-b":true})");
  EXPECT_EQ(keys(), R"({"uuid-a":{"count":2,"ips":["10.0.0.1","10.0.0.2"]}})");
  EXPECT_EQ(debug(),
            R"({"1000":{"LastSeen":"2025-03-10T17:29:30+05:30","RouterName":"homeA","SourceIP":"10.0.0.1"},)"
            R"("21":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"homeA","SourceIP":"10.0.0.1"},)"
            R"("300":{"LastSeen":"2025-03-10T17:29:59.876544+05:30","RouterName":"homeA","SourceIP":"10.0.0.2"},)"
            R"("4":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"homeB","SourceIP":""},)"
            R"("5":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"off1","SourceIP":"10.0.0.5"},)"
            R"("6":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"ghost","SourceIP":"10.0.0.6"},)"
            R"("7":{"LastSeen":"2025-03-10T17:30:00+05:30","RouterName":"","SourceIP":"10.0.0.7"}})");
}

TEST_F(LiveHandlersTest, TheReaderNeverWaitsForAHandlersQuery) {
  addKey("uuid-a", "homeA");
  streamEntry("1", "homeA", "10.0.0.1", kNow);
  // A key table that takes long to read: the handler sits in its query for a while.
  exec("ALTER TABLE users RENAME TO key_rows; CREATE VIEW users AS SELECT * FROM key_rows WHERE "
       "(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2500000) "
       "SELECT MAX(x) FROM n) > 0");
  std::atomic<bool> done = false;
  std::string answer;
  const auto started = std::chrono::steady_clock::now();
  std::jthread handler([&] {
    answer = keys();
    done = true;
  });
  std::chrono::nanoseconds slowest{0};
  int lines = 0;
  while (!done) {
    const auto before = std::chrono::steady_clock::now();
    processLogEntry(agent(), "info", "[9 0ms] inbound/vless[0]: inbound connection from 10.0.0.9:1",
                    kNow);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    ++lines;
  }
  handler.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GT(took, std::chrono::milliseconds(200)) << "the query was too quick to show anything";
  EXPECT_LT(slowest, took / 4) << lines << " lines";
  EXPECT_EQ(answer, R"({"uuid-a":{"count":1,"ips":["10.0.0.1"]}})");
}

}  // namespace
}  // namespace tarvo
