#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::LoopbackServer;

Response redirectTo(std::string location, int status = 302) {
  Response response = Response::empty(status);
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// The marker sets an absent header apart from one sent with an empty value.
std::string headerOrNone(const Request& request, std::string_view name) {
  auto value = request.header(name);
  return value ? std::string(*value) : "<none>";
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.add("GET", "/list", [](const Request&) { return Response::text(200, "a.com\nb.com"); });
    // The double slash belongs to the route: a client that folded it into one would ask for a path
    // that has no handler here.
    server_.add("GET", "//twice", [](const Request&) { return Response::text(200, "ok"); });
    server_.add("GET", "/missing", [](const Request&) { return Response::text(404, "gone"); });
    server_.add("GET", "/old", [](const Request&) { return redirectTo("/hop"); });
    server_.add("GET", "/hop", [](const Request&) { return redirectTo("/list", 301); });
    server_.add("GET", "/loop", [](const Request&) { return redirectTo("/loop"); });
    server_.add("GET", "/to-file",
                [](const Request&) { return redirectTo("file:///etc/hostname"); });
    server_.add("GET", "/big", [](const Request&) {
      return Response::text(200, std::string(3 * 1024 * 1024, 'b'));
    });
    server_.add("GET", "/slow", [this](const Request&) {
      // Answers only once the test lets it: no time limit can be met by a slow machine alone.
      std::unique_lock lock(slowMutex_);
      // The flag is tested before sleeping, so a release that came first is not missed, and a
      // spurious wake-up just waits again.
      slowReleased_.wait(lock, [this] { return releaseSlow_; });
      return Response::text(200, "late");
    });
    server_.add("POST", "/echo", [](const Request& request) {
      // A large body is echoed as its size, so a failure message stays readable.
      const std::string body =
          request.body.size() > 64 ? std::to_string(request.body.size()) + " bytes" : request.body;
      // Fields are joined in a fixed order: method, Content-Type, X-Node, Expect, body. The 201
      // shows that the status comes from this handler.
      return Response::text(201, request.method + "|" + headerOrNone(request, "Content-Type") +
                                     "|" + headerOrNone(request, "X-Node") + "|" +
                                     headerOrNone(request, "Expect") + "|" + body);
    });
    server_.start();
  }

  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    return httpFetch(request);
  }

  ~HttpClientTest() override { releaseSlow(); }  // before the server waits for its handlers
  void releaseSlow() {
    // Setting the flag under the handler's mutex keeps the notification from falling between its
    // check and its sleep. A second call, from the destructor after a test's own, changes nothing.
    std::lock_guard lock(slowMutex_);
    releaseSlow_ = true;
    slowReleased_.notify_all();
  }

  std::mutex slowMutex_;
  std::condition_variable slowReleased_;
  bool releaseSlow_ = false;
  // Declared last and so destroyed first: the mutex, condition variable and flag outlive the
  // handlers that use them.
  LoopbackServer server_;
};

TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithItsBody) {
  auto ok = get(server_.url("/list"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "a.com\nb.com");

  // A 404 is still a value, not an error: errors are for exchanges that bring no usable answer.
  auto missing = get(server_.url("/missing"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "gone");
}

TEST_F(HttpClientTest, RedirectsAreFollowedToTheFinalAnswer) {
  auto response = get(server_.url("/old"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "a.com\nb.com");
  // Three requests in order: the 302 from /old leads to /hop, whose 301 leads to /list.
  EXPECT_EQ(server_.received(), (std::vector<std::string>{"GET /old", "GET /hop", "GET /list"}));
}

TEST_F(HttpClientTest, AnEndlessRedirectChainStopsWithAnError) {
  const std::string url = server_.url("/loop");
  auto response = get(url);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("Get \"" + url + "\": "))
      << response.error().message;
  // The first request plus ten redirects.
  EXPECT_EQ(server_.received().size(), 11u);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeExchange) {
  const std::string url = server_.url("/slow");
  auto response = get(url, 300ms);
  // The fetch has already returned, so the late answer cannot change the result; this only lets
  // the blocked handler finish.
  releaseSlow();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("Get \"" + url + "\": "))
      << response.error().message;
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
      << response.error().message;
}

TEST_F(HttpClientTest, AConnectThatHangsEndsAtTheConnectLimitOfAnEndlessStream) {
  // A listener that never accepts, its queue filled: the kernel drops the next handshakes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), length);
  }

  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/logs";
  request.timeout = 0ms;  // endless, like the log stream
  request.connectTimeout = 200ms;
  auto status = httpStream(request, [](std::string_view) -> Result<void> { return {}; });
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message.find("Timeout was reached"), std::string::npos)
      << status.error().message;
}

TEST_F(HttpClientTest, AnUnreachableServerIsAnErrorNamingTheRequest) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/max/domains.txt";
  auto response = get(url);
  ASSERT_FALSE(response);
  const std::string prefix = "Get \"" + url + "\": ";
  ASSERT_TRUE(response.error().message.starts_with(prefix)) << response.error().message;
  // The search starts behind the prefix, so the word must come from the stated reason and not from
  // the URL.
  EXPECT_NE(response.error().message.find("connect", prefix.size()), std::string::npos)
      << response.error().message;
}

TEST_F(HttpClientTest, PostSendsBodyAndHeadersWithoutAddedOnes) {
  HttpRequest request;
  request.method = "POST";
  request.url = server_.url("/echo");
  request.body = std::string(2 * 1024 * 1024, 'x');  // large enough that curl would ask to continue
  request.headers = {{"X-Node", "n1"}};
  auto plain = httpFetch(request);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(plain->body, "POST|<none>|n1|<none>|2097152 bytes");

  request.body = R"({"a":1})";
  // The request is reused, so X-Node is still in the list and n1 must come back beside the new
  // header.
  request.headers.emplace_back("Content-Type", "application/json");
  auto json = httpFetch(request);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->body, R"(POST|application/json|n1|<none>|{"a":1})");
}

TEST_F(HttpClientTest, APostErrorIsNamedPost) {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api";
  auto response = httpFetch(request);
  ASSERT_FALSE(response);
  // The message spells the method "Post" although the request carries "POST".
  EXPECT_TRUE(response.error().message.starts_with("Post \"" + request.url + "\": "))
      << response.error().message;
}

TEST_F(HttpClientTest, OnlyWebAddressesAreFetched) {
  // Leaves host, port and path of a running server, so the missing scheme is the only reason for
  // this one to fail.
  const std::string hostOnly = server_.url("/list").substr(std::string("http://").size());
  for (const std::string& url : {std::string(""), std::string("file:///etc/hostname"),
                                 std::string("ftp://127.0.0.1/x"), hostOnly, std::string("::")}) {
    auto response = get(url);
    ASSERT_FALSE(response) << url;
    const std::string prefix = "Get \"" + url + "\": ";
    EXPECT_TRUE(response.error().message.starts_with(prefix)) << response.error().message;
    // Longer than the prefix means that a reason follows the colon, whatever its wording.
    EXPECT_GT(response.error().message.size(), prefix.size()) << url;
  }
  // Checked before the redirect case below, which does reach the server and would be recorded.
  EXPECT_TRUE(server_.received().empty());

  auto redirected = get(server_.url("/to-file"));
  ASSERT_FALSE(redirected);
  // The error names the address first asked for, not the file address that the redirect pointed
  // to.
  EXPECT_TRUE(redirected.error().message.starts_with("Get \"" + server_.url("/to-file") + "\": "))
      << redirected.error().message;
}

TEST_F(HttpClientTest, ThePathIsSentAsGiven) {
  auto response = get(server_.url("//twice"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(server_.received(), std::vector<std::string>{"GET //twice"});
}

TEST_F(HttpClientTest, ABodyPastItsLimitFailsOrIsCutThere) {
  HttpRequest request;
  request.url = server_.url("/big");
  request.bodyLimit = 1000;
  auto failed = httpFetch(request);
  ASSERT_FALSE(failed);
  // The 3 MiB body runs past 1000 bytes, and without truncateBody that fails the whole fetch,
  // giving no partial body.
  EXPECT_EQ(failed.error().message, "Get \"" + request.url + "\": answer body exceeds 1000 bytes");

  // With the same limit the overrun now yields an answer: its first 1000 bytes, with truncated set
  // to tell it from a complete body.
  request.truncateBody = true;
  auto cut = httpFetch(request);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, std::string(1000, 'b'));

  request.bodyLimit = 3 * 1024 * 1024;  // exactly the body: whole, not cut
  auto whole = httpFetch(request);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), request.bodyLimit);
}

}  // namespace
}  // namespace tarvo
