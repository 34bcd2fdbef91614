// The server's time limits, shortened, over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "operator_metrics_support.h"
#include "raw_client.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Distinct limits, so that a limit applied in the wrong place closes at the wrong time.
constexpr milliseconds kHead = 300ms;
constexpr milliseconds kIdle = 1500ms;
constexpr milliseconds kBodyStall = 600ms;
constexpr milliseconds kAnswerStall = 600ms;
// A close before its limit is a fault (beyond clock noise); a late one only says the machine is
// busy, so the tests wait for a close without a bound of their own: this long stands for never.
constexpr milliseconds kNever = 60s;
constexpr milliseconds kEarly = 20ms;
constexpr milliseconds kSlowHandler = 1000ms;  // longer than the head and body limits
constexpr std::size_t kBigAnswer = 8 * 1024 * 1024;  // more than both socket buffers hold
constexpr int kSmallReceiveBuffer = 64 * 1024;

const std::string kEchoHead = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ";

class HttpServerLimitsTest : public testing::Test {
 protected:
  HttpServerLimitsTest() : config_(makeConfig()), engine_(config_, nullptr, &metrics_) {
    auto& router = engine_.router();
    router.add({"POST", "/echo", [](const Request& request) {
                  return Response::text(200, request.body);
                }});
    router.add({"GET", "/big", [](const Request&) {
                  return Response::text(200, std::string(kBigAnswer, 'b'));
                }});
    // kBigAnswer in pieces made on demand; "/broken" fails after its first piece.
    router.add({"GET", "/stream", [](const Request&) { return streamed(kBigAnswer / kPiece); }});
    router.add({"GET", "/broken", [](const Request&) {
                  Response response = streamed(1);
                  response.stream = [calls = 0](std::string& piece) mutable -> Result<bool> {
                    if (calls++ > 0) return fail("store gone");
                    piece = "first";
                    return true;
                  };
                  return response;
                }});
    router.add({"POST", "/slow", [](const Request& request) {
                  std::this_thread::sleep_for(kSlowHandler);  // work, not a wait for the client
                  return Response::text(200, request.body);
                }});
    ServerOptions options;
    options.headTimeout = kHead;
    options.idleTimeout = kIdle;
    options.bodyStallTimeout = kBodyStall;
    options.answerStallTimeout = kAnswerStall;
    server_ = std::make_unique<HttpServer>(engine_, options);
    EXPECT_TRUE(server_->listen("").has_value());
    thread_ = std::jthread([this] { server_->run(); });
  }
  ~HttpServerLimitsTest() override { server_->stop(); }

  static constexpr std::size_t kPiece = 128 * 1024;

  static Response streamed(std::size_t pieces) {
    Response response = Response::text(200, "");
    response.stream = [left = pieces](std::string& piece) mutable -> Result<bool> {
      piece.assign(kPiece, 's');
      return --left > 0;
    };
    return response;
  }

  static Config makeConfig() {
    Config config;
    config.Server.WhitelistIPs = {"127.0.0.1"};
    return config;
  }

  unsigned short port() const { return server_->boundPort(); }

  // Polls the server's count until it reaches `count`; returns how long that took.
  std::optional<Clock::duration> waitForTimedOut(std::uint64_t count, Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (server_->timedOutConnections() >= count) return Clock::now() - start;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // What the closes count under, by limit.
  std::optional<double> timedOutBy(TimeLimit limit) const {
    return testing_support::metricValue(
        metrics_, "tarvo_agent_api_connections_timed_out_total",
        {{"limit", kTimeLimitNames[static_cast<std::size_t>(limit)]}});
  }

  ConfigSnapshot config_;
  OperatorMetrics metrics_;
  Engine engine_;
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

milliseconds ms(Clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration);
}

// Connections that never finish a request: each is closed without an answer once its limit has
// passed, and not before.
TEST_F(HttpServerLimitsTest, AnUnfinishedRequestIsClosedWithoutAnAnswerAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(RawClient&)> prepare;  // what the client sends before it stops
    std::string dribble;                      // sent one byte every 50 ms while waiting
    milliseconds limit;
    TimeLimit counted;                        // the label the close counts under
  };
  const Case cases[] = {
      {"silent connection", [](RawClient&) {}, "", kHead, TimeLimit::Head},
      // Every read brings a byte: only a limit on the whole head closes it.
      {"head one byte at a time", [](RawClient&) {}, "GET /echo HTTP/1.1\r\nX-Slow: ", kHead,
       TimeLimit::Head},
      {"kept-alive connection left idle",
       [](RawClient& client) {
         client.send(kEchoHead + "2\r\n\r\nhi");
         EXPECT_TRUE(client.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
       },
       "", kIdle, TimeLimit::Idle},
      {"body that stops half way",
       [](RawClient& client) { client.send(kEchoHead + "10\r\n\r\nhalf"); }, "", kBodyStall,
       TimeLimit::Body},
  };
  std::uint64_t timedOut = 0;
  std::map<TimeLimit, double> byLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    c.prepare(client);
    auto closedAfter = client.waitForClose(kNever, c.dribble, 50ms);
    ASSERT_TRUE(closedAfter.has_value()) << "never closed";
    EXPECT_GE(ms(*closedAfter), c.limit - kEarly);
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(server_->timedOutConnections(), ++timedOut);
    ++byLimit[c.counted];
    for (TimeLimit limit : {TimeLimit::Head, TimeLimit::Idle, TimeLimit::Body, TimeLimit::Answer}) {
      EXPECT_EQ(timedOutBy(limit), byLimit[limit]) << kTimeLimitNames[static_cast<int>(limit)];
    }
  }
}

TEST_F(HttpServerLimitsTest, AKeptAliveConnectionsHeadLimitStartsWithItsNextRequest) {
  RawClient client(port());
  client.send(kEchoHead + "5\r\n\r\nfirst");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nfirst"));
  // Longer than the head limit, within the idle limit.
  std::this_thread::sleep_for(2 * kHead);
  client.send(kEchoHead + "6\r\n\r\nsecond");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nsecond"));
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

TEST_F(HttpServerLimitsTest, ABodyThatKeepsComingIsReadWhateverItTakesInAll) {
  RawClient client(port());
  const std::string piece(500, 'p');
  constexpr int kPieces = 10;  // 2.25 s in all: longer than any limit, no gap near one
  client.send(kEchoHead + std::to_string(piece.size() * kPieces) + "\r\n\r\n");
  const auto start = Clock::now();
  for (int i = 0; i < kPieces; ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    client.send(piece);
  }
  ASSERT_GT(Clock::now() - start, kIdle);
  std::string answer = client.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, piece.size() * kPieces);
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

TEST_F(HttpServerLimitsTest, NoLimitRunsWhileAHandlerWorks) {
  RawClient client(port());
  client.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nslow");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nslow"));
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

TEST_F(HttpServerLimitsTest, AnAnswerTheClientDoesNotReadIsAbandoned) {
  RawClient client(port(), kSmallReceiveBuffer);
  client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto abandonedAfter = waitForTimedOut(1, kNever);
  ASSERT_TRUE(abandonedAfter.has_value());
  EXPECT_GE(ms(*abandonedAfter), kAnswerStall - kEarly);
  EXPECT_EQ(timedOutBy(TimeLimit::Answer), 1);
  EXPECT_EQ(timedOutBy(TimeLimit::Head), 0);
  std::size_t got = 0;
  while (std::size_t n = client.readSome(1 << 20)) got += n;
  EXPECT_LT(got, kBigAnswer);
}

TEST_F(HttpServerLimitsTest, ASlowReaderGetsTheWholeAnswer) {
  RawClient client(port(), kSmallReceiveBuffer);
  client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = Clock::now();
  std::size_t got = 0;
  while (std::size_t n = client.readSome(64 * 1024)) {
    got += n;
    if (got >= kBigAnswer) break;  // the head is a few bytes more: reached with the last piece
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(Clock::now() - start, kAnswerStall) << "the reader was not slow enough to matter";
  EXPECT_GE(got, kBigAnswer);
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

// A streamed answer: chunks on HTTP/1.1 with the connection kept, the close on HTTP/1.0, and a
// piece that fails cuts the answer short without its closing chunk.
TEST_F(HttpServerLimitsTest, AStreamedAnswerIsFramedByItsVersion) {
  // Everything up to the server's close.
  auto readAll = [](RawClient& client) {
    EXPECT_TRUE(client.waitForClose(5s).has_value()) << "the connection was not closed";
    return client.received();
  };
  {
    RawClient client(port());
    client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    std::string all = readAll(client);
    const std::string chunk = "20000\r\n" + std::string(kPiece, 's') + "\r\n";
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < kBigAnswer / kPiece; ++i) expected += chunk;
    expected += "0\r\n\r\n";
    ASSERT_TRUE(all.starts_with(expected)) << all.substr(0, 200);
    EXPECT_TRUE(all.ends_with("\r\n\r\nok")) << "the kept-alive connection answers its next request";
  }
  {
    RawClient client(port());
    client.send("GET /stream HTTP/1.0\r\n\r\n");
    std::string all = readAll(client);
    EXPECT_EQ(all, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                       std::string(kBigAnswer, 's'));
  }
  {
    RawClient client(port());
    client.send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAll(client),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  }
}

// The stall limit holds for each piece of a streamed answer, as for an answer written whole.
TEST_F(HttpServerLimitsTest, AStreamedAnswerTheClientDoesNotReadIsAbandoned) {
  RawClient client(port(), kSmallReceiveBuffer);
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto abandonedAfter = waitForTimedOut(1, kNever);
  ASSERT_TRUE(abandonedAfter.has_value());
  EXPECT_GE(ms(*abandonedAfter), kAnswerStall - kEarly);
}

TEST_F(HttpServerLimitsTest, ASlowReaderGetsTheWholeStreamedAnswer) {
  RawClient client(port(), kSmallReceiveBuffer);
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = Clock::now();
  std::size_t got = 0;
  while (std::size_t n = client.readSome(64 * 1024)) {
    got += n;
    if (got >= kBigAnswer) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(Clock::now() - start, kAnswerStall) << "the reader was not slow enough to matter";
  EXPECT_GE(got, kBigAnswer);
  EXPECT_EQ(server_->timedOutConnections(), 0u);
}

TEST_F(HttpServerLimitsTest, ClientsAreServedWhileManyUnfinishedConnectionsWait) {
  constexpr int kWaiting = 300;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port()));
    waiting.back()->send("GET /echo HTTP/1.1\r\n");  // never finished
  }
  RawClient client(port());
  client.send(kEchoHead + "2\r\n\r\nok");
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nok"));
  EXPECT_LT(server_->timedOutConnections(), static_cast<std::uint64_t>(kWaiting))
      << "answered only once the others were closed";
  ASSERT_TRUE(waitForTimedOut(kWaiting, kNever).has_value());
  for (auto& other : waiting) EXPECT_TRUE(other->closedByPeer());
}

}  // namespace
}  // namespace tarvo
