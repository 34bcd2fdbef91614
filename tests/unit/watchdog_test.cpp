// The service watchdog: pings only while both probes pass, and the real probes against a live
// server, a server that never answers, and a closed store.
#include "app/watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "temp_store.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::LoopbackServer;

// Ticks `count` times, moving `tick` to the index of the tick being served, then stops.
class ScriptedTicker final : public Ticker {
 public:
  // Keeps a reference to the caller's index, so that variable must outlive the ticker. Probes and
  // ping callbacks read the same variable to find their row.
  ScriptedTicker(std::size_t count, std::size_t& tick) : count_(count), tick_(tick) {}
  bool wait(std::stop_token) override {
    // The first wait leaves the index at 0 and each later one advances it. With a count of 6,
    // waits return true for 0 to 5, then the seventh moves the index to 6 and returns false, so a
    // loop that stops there never reads past the table.
    if (started_) ++tick_;
    started_ = true;
    return tick_ < count_;
  }

 private:
  std::size_t count_;
  std::size_t& tick_;
  bool started_ = false;
};

Result<void> outcome(bool healthy, const char* failure) {
  if (healthy) return {};
  return std::unexpected(Error{failure});
}

TEST(WatchdogTest, PingsOnlyOnTicksWhereServerAndStoreBothAnswer) {
  struct Tick {
    bool server;
    bool store;
    bool pinged;
  };
  // The rows cover both healthy, each probe failing alone, both failing, then recovery. The
  // expected ping is true only where both probes are.
  const std::vector<Tick> ticks = {
      {true, true, true},    {false, true, false}, {true, false, false},
      {false, false, false}, {true, true, true},   {true, true, true},
  };
  std::size_t tick = 0;
  // The lambdas capture by reference and look up the row when called, so they follow the index as
  // the ticker moves it.
  WatchdogProbes probes{
      .server = [&] { return outcome(ticks[tick].server, "connection refused"); },
      .store = [&] { return outcome(ticks[tick].store, "database is locked"); },
  };
  std::vector<bool> pinged(ticks.size(), false);
  std::vector<std::string> states;
  ScriptedTicker ticker(ticks.size(), tick);
  testing::internal::CaptureStderr();
  runWatchdog(ticker, probes,
              [&](std::string_view state) {
                states.emplace_back(state);
                pinged[tick] = true;
              },
              {});

  const std::string log = testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(pinged[i], ticks[i].pinged) << i;
  // Rows 0, 4 and 5 are healthy, hence three pings. The count also catches a second ping within
  // one tick, which the per-tick flags would hide.
  EXPECT_EQ(states, std::vector<std::string>(3, "WATCHDOG=1"));
  // One line when the failures begin, one when they end: never a line per tick.
  std::vector<std::string> lines;
  std::istringstream stream(log);
  // Drops the first 20 characters, which come before the message text. A shorter line would make
  // substr throw.
  for (std::string line; std::getline(stream, line);) lines.push_back(line.substr(20));
  // The reason changes during the outage, from the server at row 1 to the store at row 2, yet only
  // the first reason is logged. Row 4 brings the recovery line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Watchdog: API not answering: connection refused, not pinging systemd",
                       "Watchdog: agent answering again, pinging systemd"}));
}

TEST(WatchdogTest, StopsBeforeTheFirstTickWhenStopped) {
  std::size_t tick = 0;
  int probed = 0;
  // The return type is spelled out because a lambda cannot deduce one from an empty braced return.
  WatchdogProbes probes{.server = [&]() -> Result<void> {
                          ++probed;
                          return {};
                        },
                        .store = [&]() -> Result<void> {
                          ++probed;
                          return {};
                        }};
  // With a count of 0 the first wait compares 0 < 0 and returns false, so neither probe may run.
  ScriptedTicker ticker(0, tick);
  runWatchdog(ticker, probes, [](std::string_view) { FAIL() << "pinged"; }, {});
  EXPECT_EQ(probed, 0);
}

TEST(WatchdogProbeTest, ServerProbePassesOnlyForAnAnswered200) {
  LoopbackServer server;
  server.add("GET", "/check", [](const Request&) { return Response::json(200, "{}"); });
  server.start();
  const auto port = static_cast<unsigned short>(std::stoi(server.url().substr(17)));
  EXPECT_TRUE(probeServer(port, 2s).has_value());
  // One probe must make exactly one request.
  EXPECT_EQ(server.received(), std::vector<std::string>{"GET /check"});

  LoopbackServer failing;
  failing.add("GET", "/check", [](const Request&) { return Response::json(503, "{}"); });
  failing.start();
  const auto failingPort = static_cast<unsigned short>(std::stoi(failing.url().substr(17)));
  auto refused = probeServer(failingPort, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "GET /check answered 503");

  EXPECT_FALSE(probeServer(closedPort(), 2s).has_value());
}

TEST(WatchdogProbeTest, ServerProbeGivesUpOnAServerThatNeverAnswers) {
  // Accepts (the kernel's backlog does) and never reads or answers: a stuck server.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);

  // The probe's own limit, not the client's default of 10 s, bounds its wait.
  EXPECT_EQ(serverProbeRequest(port, 300ms).timeout, 300ms);
  auto hung = std::async(std::launch::async, [port] { return probeServer(port, 300ms); });
  // A probe that never gives up is cut loose by closing the listener, so the test fails
  // rather than hangs.
  const bool gaveUp = hung.wait_for(60s) == std::future_status::ready;
  ::close(fd);
  ASSERT_TRUE(gaveUp) << "the probe waited on past its limit";
  auto result = hung.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

// With client certificates required, the probe passes with the identity the server made for it,
// and with nothing else.
TEST(WatchdogProbeTest, ServerProbeOverTlsPresentsTheProbeIdentity) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "watchdog_tls.XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto write = [&dir](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the contents are on file
    // before the path is handed to the loader.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  // Three unrelated self-signed identities: the server's own, the one written as the client CA,
  // and one that neither of them vouches for.
  const auto server = makeSelfSignedIdentity("node.example.com", 30);
  const auto panelCa = makeSelfSignedIdentity("panel-ca", 30);
  const auto stranger = makeSelfSignedIdentity("stranger", 30);
  ASSERT_TRUE(server && panelCa && stranger);
  auto tls = ServerTls::load({write("api.pem", server->certificate),
                              write("api.key", server->privateKey),
                              write("ca.pem", panelCa->certificate)});
  ASSERT_TRUE(tls.has_value()) << tls.error().message;
  // The test keeps its own share, because it later passes the address of the probe identity held
  // inside this object.
  std::shared_ptr<const ServerTls> shared = std::move(*tls);

  LoopbackServer api;
  api.add("GET", "/check", [](const Request&) { return Response::text(200, "up"); });
  ServerOptions options;
  options.tls = shared;
  api.start(options);
  const auto port = static_cast<unsigned short>(std::stoi(api.url().substr(17)));

  // The name on the certificate is not 127.0.0.1's: the probe does not ask who answers.
  EXPECT_TRUE(probeServer(port, 2s, &shared->probeIdentity()).has_value());
  // A valid key pair is not enough: this certificate does not chain to the CA file the server
  // loaded.
  EXPECT_FALSE(probeServer(port, 2s, &*stranger).has_value());
  auto plain = probeServer(port, 2s);
  ASSERT_FALSE(plain.has_value());
  // With no identity the probe still gets an HTTP answer, and fails on its status.
  EXPECT_EQ(plain.error().message, "GET /check answered 400");
  // Three probes ran but only the first was recorded, so the other two never got as far as the
  // route.
  EXPECT_EQ(api.received(), std::vector<std::string>{"GET /check"});
  fs::remove_all(dir);
}

class WatchdogStoreProbeTest : public testing_support::TempStoreTest {};

TEST_F(WatchdogStoreProbeTest, PassesOnAnOpenStoreAndFailsOnceItIsClosed) {
  EXPECT_TRUE(probeStore(store()).has_value());
  // The same store object is probed before and after closing, so the probe must return an error
  // for a closed store rather than throw.
  store().close();
  auto closed = probeStore(store());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "sql: database is closed");
}

}  // namespace
}  // namespace tarvo
