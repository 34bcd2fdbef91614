// Raw bytes sent to the HTTP server over loopback, the way a client sends them: the request head,
// the routing behind it, and whatever body follows. The client then closes its side; the server
// must answer what it can and close too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/engine.h"
#include "api/http_server.h"

namespace {

using tarvo::Request;
using tarvo::Response;

// Echoes what a handler can read of a request, so that each accessor runs on fuzzed text.
Response echo(const Request& request) {
  std::string body = request.method + " " + request.path + "\n";
  for (const auto& [name, value] : request.params) body += name + "=" + value + "\n";
  for (const char* name : {"period", "limit"}) {
    if (auto value = request.queryParam(name)) body += *value + "\n";
  }
  if (auto type = request.header("content-type")) body += std::string(*type) + "\n";
  body += std::to_string(request.body.size());
  return Response::text(200, std::move(body));
}

struct Served {
  tarvo::ConfigSnapshot config{[] {
    tarvo::Config config;
    config.Server.WhitelistIPs = {"127.0.0.1"};
    return config;
  }()};
  tarvo::Engine engine{config};
  std::unique_ptr<tarvo::HttpServer> server;
  std::thread thread;

  Served() {
    auto& routes = engine.router();
    routes.add({"GET", "/check", echo, true, true});
    routes.add({"POST", "/api/users", echo});
    routes.add({"GET", "/api/users", echo});
    routes.add({"DELETE", "/api/users/:uuid", echo});
    routes.add({"PUT", "/api/users/batch", echo});
    routes.add({"PUT", "/api/routers/:id", echo});
    routes.add({"GET", "/api/stats/:uuid", echo});
    routes.add({"GET", "/api/stats/monthly/:uuid", echo});
    routes.add({"GET", "/api/stats/top-users", echo});
    routes.add({"GET", "/api/health", echo, false, true});
    tarvo::ServerOptions options;
    options.bodyLimit = 64 * 1024;
    options.ioThreads = 1;
    options.workerThreads = 2;
    server = std::make_unique<tarvo::HttpServer>(engine, options);
    if (auto listening = server->listen(""); !listening) {
      std::fprintf(stderr, "%s\n", listening.error().message.c_str());
      std::abort();
    }
    thread = std::thread([this] { server->run(); });
  }
};

unsigned short port() {
  static Served* served = new Served;  // runs until the process ends
  return served->server->boundPort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The server may close early (a bad head); what it did not read is then refused.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      std::fprintf(stderr, "the server kept a closed client's connection open\n");
      std::abort();
    }
    break;  // closed (or reset)
  }
  ::close(fd);
  return 0;
}
