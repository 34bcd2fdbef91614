/*
 * Follows a log line from the controller's /logs stream to the reader's table of connections. A
 * line is decoded from JSON into an entry, and the entry's payload then creates, updates or ends
 * the connection whose number it starts with. Some tests hand payloads straight to the reader, one
 * tries the decoder alone, and the server tests serve a prepared body over loopback to cover line
 * splitting and reconnecting. Ages are set through explicit times, and reconnect pauses are
 * recorded by a fake clock instead of being waited for.
 */
#include "logstream/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "database/users.h"
#include "fake_clock.h"
#include "test_support.h"
#include "loopback_server.h"
#include "controller/controller.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing_support::FakeClock;
using testing_support::logLines;
using testing_support::utcTime;

const TimePoint kNow = utcTime(2025, 3, 10, 12, 0, 0);

class LogStreamTest : public test_support::AgentFixture {
 protected:
  // "number: router/source" for every entry, in number order.
  std::vector<std::string> entries() {
    // Gives a fixed order to compare against. The numbers are compared as text, so "10" would come
    // before "2".
    std::map<std::string, std::string> sorted;
    for (const auto& [number, info] : reader_.allConnections()) {
      sorted[number] = info.RouterName + "/" + info.SourceIP;
    }
    std::vector<std::string> out;
    for (const auto& [number, text] : sorted) out.push_back(number + ": " + text);
    return out;
  }

  void apply(std::string_view payload, TimePoint at = kNow) {
    reader_.processLogEntry("info", payload, at);
  }

  // Keys are inserted first and switched off by a second call. The return type must stay void,
  // because ASSERT_TRUE leaves the function with a plain return; a failure therefore ends this
  // helper, not the calling test.
  void addKey(const std::string& uuid, const std::string& routerName, bool active = true) {
    User user;
    user.UUID = uuid;
    user.RouterName = routerName;
    ASSERT_TRUE(insertUserRow(*agent().store, user).has_value());
    if (!active) {
      ASSERT_TRUE(deactivateUserRow(*agent().store, uuid).has_value());
    }
  }

  LogStreamReader reader_;
};

TEST_F(LogStreamTest, LinesSetAddressesAndRouterNamesAndEndEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::vector<std::string> expected;
  };
  // Each expected list is the state after all payloads of its case. For the name, bracketed tokens
  // after the connection number are tried from the left: in "[0]: [home42]" the token of digits is
  // passed over and home42 is taken, while in "[in1]: [alice]" the first one already fits.
  const std::vector<Case> cases = {
      {"first line of a 1.11 connection",
       {"[17 0ms] inbound/vless[0]: inbound connection from 10.1.2.3:443"},
       {"17: /10.1.2.3"}},
      {"user line after it; the index token 0 is skipped",
       {"[17 0ms] inbound/vless[0]: inbound connection from 10.1.2.3:443",
        "[17 41ms] inbound/vless[0]: [home42] inbound connection to www.example.com:443"},
       {"17: home42/10.1.2.3"}},
      {"half-close ends the entry",
       {"[17 0ms] inbound/vless[0]: inbound connection from 10.1.2.3:443",
        "[17 1m12s] connection: connection upload closed"},
       {}},
      {"EOF ends the entry of its own number only",
       {"[17 0ms] inbound/vless[0]: inbound connection from 10.1.2.3:443",
        "[18 0ms] inbound/vless[0]: inbound connection from 10.1.2.4:443",
        "[18 3ms] inbound/vless[0]: process connection from 10.1.2.4:443: EOF"},
       {"17: /10.1.2.3"}},
      {"a line that sets and closes leaves nothing",
       {"[7 0ms] inbound/vless[0]: inbound connection from 10.0.0.7:1 closed"},
       {}},
      {"no connection number", {"inbound/vless[0]: inbound connection from 10.1.2.3:443"}, {}},
      {"number not at the start", {" [17 0ms] inbound/vless[0]: [home42] inbound connection"}, {}},
      {"letters are no number", {"[abc 0ms] inbound/vless[0]: [home42] inbound connection"}, {}},
      {"IPv6 source is not recorded",
       {"[19 0ms] inbound/vless[0]: inbound connection from [2001:db8::1]:443"},
       {}},
      {"a name with a hyphen never matches",
       {"[20 1ms] inbound/vless[0]: [home-42] inbound connection to x.example:443"},
       {}},
      {"only index tokens", {"[21 1ms] inbound/vless[0]: [0] inbound connection to x:443"}, {}},
      {"an inbound tag of letters is taken as the name (first token wins)",
       {"[22 1ms] inbound/vless[in1]: [alice] inbound connection to x:443"},
       {"22: in1/"}},
      {"outbound lines change nothing",
       {"[23 43ms] outbound/direct[direct]: outbound connection to www.example.com:443"},
       {}},
      {"1.8 close form ends the entry",
       {"[77120934 0ms] inbound/vless[0]: inbound connection from 198.51.100.9:40112",
        "[77120934 1ms] inbound/vless[0]: connection closed: process connection from "
        "198.51.100.9:40112: EOF"},
       {}},
  };
  for (const auto& c : cases) {
    {
      // One reader serves all the cases and many of them use number 17, so an entry left over
      // would show up in the next case.
      reader_.clear();
    }
    for (const auto& payload : c.payloads) apply(payload);
    EXPECT_EQ(entries(), c.expected) << c.name;
  }
}

TEST_F(LogStreamTest, EachUpdateStampsTheEntry) {
  apply("[17 0ms] inbound/vless[0]: inbound connection from 10.1.2.3:443", kNow);
  // The same connection is seen again five seconds later: the entry must carry the later time, not
  // that of its creation.
  apply("[17 1s] inbound/vless[0]: [home42] inbound connection to x:443",
        kNow + std::chrono::seconds(5));
  EXPECT_EQ(reader_.allConnections().at("17").LastSeen, kNow + std::chrono::seconds(5));
}

TEST_F(LogStreamTest, CleanupKeepsEntriesForFiveMinutesAndTheLiveViewShowsThirtySeconds) {
  using std::chrono::seconds;
  // The ages lie one second around each limit. Both limits are inclusive: 30 is still shown and 31
  // is not, 300 is still kept and 301 is not.
  const std::pair<const char*, int> ages[] = {{"1", 29}, {"2", 30}, {"3", 31}, {"4", 299},
                                              {"5", 300}, {"6", 301}};
  for (const auto& [number, age] : ages) {
    apply(std::string("[") + number + " 0ms] inbound/vless[0]: inbound connection from 10.0.0." +
              number + ":1",
          kNow - seconds(age));
  }
  // This view only filters. Entries 3 to 5 are missing from it but still there after the cleanup
  // below.
  EXPECT_THAT(reader_.recentConnections(kNow),
              ElementsAre(Pair("1", testing::_), Pair("2", testing::_)));
  reader_.cleanupOldConnections(kNow);
  EXPECT_THAT(entries(), ElementsAre("1: /10.0.0.1", "2: /10.0.0.2", "3: /10.0.0.3",
                                     "4: /10.0.0.4", "5: /10.0.0.5"));
}

TEST_F(LogStreamTest, OnlineKeysAreActiveKeysNamedByRecentEntries) {
  FakeClock clock(kNow);
  agent().clock = &clock;
  addKey("uuid-home", "home42");
  addKey("uuid-old", "old1", /*active=*/false);
  addKey("uuid-quiet", "quiet1");
  // A name is enough to be online. The other three entries each fail one condition: an inactive
  // key, a name without a key, and an age of 31 seconds.
  apply("[1 0ms] inbound/vless[0]: [home42] inbound connection to x:443");  // no address
  apply("[2 0ms] inbound/vless[0]: [old1] inbound connection to x:443");
  apply("[3 0ms] inbound/vless[0]: [nobody] inbound connection to x:443");
  apply("[4 0ms] inbound/vless[0]: [quiet1] inbound connection to x:443",
        kNow - std::chrono::seconds(31));
  // The result is keyed by the key's UUID, not by the router name that the log lines carry.
  auto online = getOnlineRoutersFromStream(agent(), reader_);
  ASSERT_TRUE(online) << online.error().message;
  EXPECT_THAT(*online, ElementsAre(Pair("uuid-home", true)));
}

TEST(LogEntryDecoderTest, LinesThatAreOneObjectWithStringMembersDecode) {
  struct Case {
    std::string line;
    bool decodes;
    std::string payload;
  };
  // Member names match in any case, null reads as an empty text and unknown members are skipped,
  // however deeply nested. A type or payload of another kind rejects the whole line, as does
  // anything after the object.
  const Case cases[] = {
      {R"({"type":"info","payload":"[1 0ms] x"})", true, "[1 0ms] x"},
      {R"({"payload":"a\u003eb","type":"info","extra":{"nested":[1,{"x":null}]}})", true, "a>b"},
      {R"({"Payload":"any case"})", true, "any case"},
      {R"({"type":null,"payload":null})", true, ""},
      {"null", true, ""},
      {R"(  {"payload":"spaces around"}  )", true, "spaces around"},
      {R"({"payload":5})", false, ""},
      {R"({"type":["info"],"payload":"x"})", false, ""},
      {R"({"payload":{"text":"x"}})", false, ""},
      {R"(["payload"])", false, ""},
      {R"("payload")", false, ""},
      {R"({"payload":"x"} trailing)", false, ""},
      {R"({"payload":"x")", false, ""},
      {"", false, ""},
  };
  // Shared by all lines on purpose of the check: the null payload comes right after "any case" and
  // must read as empty, so nothing may remain from the line before.
  LogEntryDecoder decoder;
  for (const auto& c : cases) {
    const LogEntry* entry = decoder.decode(c.line);
    ASSERT_EQ(entry != nullptr, c.decodes) << c.line;
    if (entry) {
      EXPECT_EQ(entry->Payload, c.payload) << c.line;
    }
  }
}

class LogStreamServerTest : public LogStreamTest {
 protected:
  void SetUp() override {
    // The body is read at the time of each request, so a test can set body_ after the server has
    // started and change it between two reads.
    server_.add("GET", "/logs", [this](const Request&) {
      return Response{200, "application/json", body_, {}, {}};
    });
    server_.start();
    // The port is known only once the server has started, so the URL is taken after start() and
    // set before the base fixture's own set-up runs.
    controllerUrl_ = server_.url();
    LogStreamTest::SetUp();
  }
  // The payload is pasted in without escaping, so it must not hold quotes or backslashes. The line
  // end is left to the caller.
  static std::string line(const std::string& payload) {
    return R"({"type":"info","payload":")" + payload + "\"}";
  }
  // Declared before server_ and so destroyed after it: the route's handler reads this text for as
  // long as the server exists.
  std::string body_;
  testing_support::LoopbackServer server_;
};

TEST_F(LogStreamServerTest, ReadsEveryLineOfTheStreamAndSkipsWhatDoesNotDecode) {
  // Mixes CRLF and LF ends, text that is not JSON, a payload of the wrong type and an empty line.
  // Connection 1 gets its name from a line after the bad ones, which shows that reading went on
  // past them.
  body_ = line("[1 0ms] inbound/vless[0]: inbound connection from 10.0.0.1:5") + "\r\n" +
          "not json\n" + R"({"type":"info","payload":7})" + "\n\n" +
          line("[1 2ms] inbound/vless[0]: [alice1] inbound connection to x:443") + "\n" +
          line("[2 0ms] inbound/vless[0]: inbound connection from 10.0.0.2:5");  // no final LF
  auto read = readLogStream(agent(), reader_, systemClock());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_THAT(entries(), ElementsAre("1: alice1/10.0.0.1", "2: /10.0.0.2"));
  EXPECT_THAT(server_.received(), ElementsAre("GET /logs"));
}

TEST_F(LogStreamServerTest, ALineOver64KiBEndsTheConnectionWithAnError) {
  const std::string head = R"({"type":"info","payload":"[1 0ms] inbound/vless[0]: inbound connection from 10.0.0.1:5 )";
  const std::string tail = "\"}";
  // Exactly 65,536 bytes with its line feed: accepted.
  std::string fits = head + std::string(kMaxLogLine - 1 - head.size() - tail.size(), 'x') + tail;
  body_ = fits + "\n";
  ASSERT_TRUE(readLogStream(agent(), reader_, systemClock()).has_value());
  EXPECT_THAT(entries(), ElementsAre("1: /10.0.0.1"));

  // One byte more is over the limit. The valid line behind it must not be applied, so connection 2
  // stays unknown, while connection 1 remains from the first read.
  body_ = "x" + fits + "\n" + line("[2 0ms] inbound/vless[0]: inbound connection from 10.0.0.2:5") +
          "\n";
  auto read = readLogStream(agent(), reader_, systemClock());
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(entries(), ElementsAre("1: /10.0.0.1"));
}

TEST_F(LogStreamServerTest, ACleanEndIsFollowedByAOneSecondPauseWithoutALogLine) {
  body_ = line("[1 0ms] inbound/vless[0]: inbound connection from 10.0.0.1:5") + "\n";
  FakeClock clock(kNow);
  clock.pauseAfter(2);
  ::testing::internal::CaptureStderr();
  {
    // The jthread asks for a stop and joins at the end of this block, so the loop has finished
    // before its output and sleeps are examined.
    std::jthread task([&](std::stop_token stop) { runLogStreamReader(agent(), reader_, clock, stop); });
    ASSERT_TRUE(clock.waitForSleeps(3));
  }
  EXPECT_THAT(logLines(::testing::internal::GetCapturedStderr()), ElementsAre());
  const auto sleeps = clock.sleeps();
  EXPECT_THAT(sleeps, ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::seconds(1)));
  // One request for each pause: the loop connected again every time.
  EXPECT_EQ(server_.received().size(), 3u);
}

TEST_F(LogStreamTest, AFailedConnectionIsLoggedAndRetriedAfterFiveSeconds) {
  // The agent of this fixture points at a port where nothing listens.
  FakeClock clock(kNow);
  clock.pauseAfter(2);
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::closedPort());
  // A separate agent, given the URL that the expected messages are built from.
  Agent other(Paths{.controllerUrl = url}, Config{}, nullptr);
  ::testing::internal::CaptureStderr();
  {
    std::jthread task([&](std::stop_token stop) { runLogStreamReader(other, reader_, clock, stop); });
    ASSERT_TRUE(clock.waitForSleeps(3));
  }
  auto lines = logLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    // Only the start and end of the message are fixed; the connection error between them is left
    // open.
    EXPECT_THAT(line, testing::StartsWith("Log stream error: Get \"" + url + "/logs\": "));
    EXPECT_THAT(line, testing::EndsWith(", reconnecting in 5s..."));
  }
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::seconds(5), std::chrono::seconds(5),
                                          std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarvo
