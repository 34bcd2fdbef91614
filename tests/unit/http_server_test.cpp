#include "api/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "raw_client.h"

namespace tarvo {
namespace {

using testing_support::RawClient;

class HttpServerTest : public testing::Test {
 protected:
  HttpServerTest() : config_(makeConfig()), engine_(config_) {}

  static Config makeConfig() {
    Config config;
    config.Server.WhitelistIPs = {"127.0.0.1"};
    return config;
  }

  void start(ServerOptions options = {}) {
    auto& router = engine_.router();
    router.add(
        {"GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("kaput"); }});
    router.add({"POST", "/echo", [](const Request& request) {
                  return Response::text(200, request.clientIp + " " + request.body);
                }});
    server_ = std::make_unique<HttpServer>(engine_, options);
    // Listening comes before the thread starts, so the port is already bound when start() returns
    // and a client need not wait for run().
    ASSERT_TRUE(server_->listen("").has_value());
    thread_ = std::jthread([this] { server_->run(); });
  }

  void TearDown() override {
    // server_ is null if a test never got through start(). Without the stop, run() would not
    // return and the join in the jthread's destructor would hang.
    if (server_) server_->stop();
  }

  unsigned short port() const { return server_->boundPort(); }

  ConfigSnapshot config_;
  Engine engine_;
  std::unique_ptr<HttpServer> server_;
  // Declared last, so it is joined first, while the server and engine that run() uses still exist.
  std::jthread thread_;
};

TEST_F(HttpServerTest, AFaultInAHandlerIsAnswered500AndTheServerGoesOn) {
  start();
  RawClient client(port());
  testing::internal::CaptureStderr();
  client.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = client.readAnswer();
  // Capture ends once the answer is read, so the report has to be written by the time the answer
  // arrives.
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_NE(report.find("GET /boom"), std::string::npos) << report;
  EXPECT_NE(report.find("kaput"), std::string::npos) << report;

  // Same connection, next request.
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  std::string next = client.readAnswer();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\n127.0.0.1 hi")) << next;
}

// Between requests a kept-alive connection reads straight into a small buffer: each next
// request is read whole whatever came before it and however it arrives.
TEST_F(HttpServerTest, AKeptAliveConnectionReadsEachNextRequestHoweverItArrives) {
  start();
  // Content-Length is taken from the body, so the two always agree; extraHeader must bring its own
  // line ending.
  auto echo = [](const std::string& body, const std::string& extraHeader = "") {
    return "POST /echo HTTP/1.1\r\nHost: x\r\n" + extraHeader +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  RawClient client(port());
  const std::string big(200 * 1024, 'b');  // grows the read buffer far past one read
  client.send(echo(big));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 " + big));
  client.send(echo("after the big one"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 after the big one"));
  // Two requests in one write: the second is read from what the first left.
  client.send(echo("two") + echo("three"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 two"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 three"));
  // A head longer than the first read.
  client.send(echo("long head", "X-Padding: " + std::string(3000, 'p') + "\r\n"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 long head"));
  // A head in pieces.
  const std::string pieces = echo("in pieces");
  // The cuts fall inside words: "POS" goes first, the next 20 characters end at the "Ho" of the
  // Host header, and the rest starts with "st: x". The pauses make it likely that each piece is
  // read alone.
  client.send(pieces.substr(0, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.send(pieces.substr(3, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.send(pieces.substr(23));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n127.0.0.1 in pieces"));
}

TEST_F(HttpServerTest, ABodyOverTheLimitIsAnswered413) {
  ServerOptions options;
  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  options.bodyLimit = 1000;
  start(options);
  {
    RawClient client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                std::string(1000, 'a'));
    EXPECT_TRUE(client.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  RawClient client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" +
              std::string(1001, 'a'));
  EXPECT_TRUE(client.readAnswer().starts_with("HTTP/1.1 413 "));
  EXPECT_TRUE(client.closedByPeer());

  // A chunked body has no length up front: it is counted as it arrives.
  RawClient chunked(port());
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 3e9 is hexadecimal for 1001 (3 * 256 + 14 * 16 + 9), one byte over the limit.
  chunked.send("3e9\r\n" + std::string(1001, 'a') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.readAnswer().starts_with("HTTP/1.1 413 "));
}

TEST_F(HttpServerTest, AnUnlistedClientIsRefusedBeforeItsBodyIsRead) {
  config_.publish([] {
    Config config;
    config.Server.WhitelistIPs = {"127.0.0.9"};
    return config;
  }());
  start();
  RawClient client(port());
  // Announces a body it never sends: the answer must not wait for it.
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n");
  std::string answer = client.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  // The announced body never came, so the connection is closed rather than kept for another
  // request.
  EXPECT_TRUE(client.closedByPeer());
}

// A handler's request is made once the body has been read, from the message that then holds the
// head: the texts of a long target (kept in the head's own storage, not in place) arrive whole.
TEST_F(HttpServerTest, AHandlerSeesTheHeadOfARequestWhoseBodyWasRead) {
  engine_.router().add({"PUT", "/things/:id", [](const Request& request) {
                          return Response::text(
                              200, request.method + "|" + request.path + "|" + request.query + "|" +
                                       std::string(request.param("id")) + "|" +
                                       std::string(request.header("x-note").value_or("")) + "|" +
                                       request.body);
                        }});
  start();
  RawClient client(port());
  const std::string id(300, 'i');
  const std::string query = "q=" + std::string(300, 'q');
  client.send("PUT /things/" + id + "?" + query +
              " HTTP/1.1\r\nHost: x\r\nX-Note: noted\r\nContent-Length: 8\r\n\r\n");
  client.send("the body");
  const std::string answer = client.readAnswer();
  EXPECT_TRUE(
      answer.ends_with("\r\n\r\nPUT|/things/" + id + "|" + query + "|" + id + "|noted|the body"))
      << answer;
}

TEST_F(HttpServerTest, ListeningOnABusyPortFailsWithTheBindError) {
  start();
  // Shares the engine but is never run: only its listen() matters, while the first server holds
  // the port.
  HttpServer second(engine_);
  auto result = second.listen(std::to_string(port()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "listen tcp :" + std::to_string(port()) + ": bind: address already in use");
  // The same object can try again after a failure; a port name it does not know gets a message
  // without a bind step.
  EXPECT_EQ(second.listen("http-alt").error().message, "listen tcp :http-alt: unknown port");
}

}  // namespace
}  // namespace tarvo
