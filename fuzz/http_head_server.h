#pragma once
// The server the request-head targets send to: a small route table whose handlers echo what a
// handler can read of a request, on an ephemeral loopback port, plain or over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/server_tls.h"

namespace fuzz_support {

using tarvo::Request;
using tarvo::Response;

// Echoes what a handler can read of a request, so that each accessor runs on fuzzed text.
inline Response echo(const Request& request) {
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

  explicit Served(std::shared_ptr<const tarvo::ServerTls> tls = nullptr) {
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
    options.tls = std::move(tls);
    server = std::make_unique<tarvo::HttpServer>(engine, options);
    if (auto listening = server->listen(""); !listening) {
      std::fprintf(stderr, "%s\n", listening.error().message.c_str());
      std::abort();
    }
    thread = std::thread([this] { server->run(); });
  }
};

// A socket connected to the server on the loopback, with the harness's time limits. Thousands of
// connections a second leave the client's ports in TIME_WAIT, the first closer's state: when none
// is free yet the connect waits for one (up to 10 s) instead of failing the run. libFuzzer's
// time-out timer (SIGALRM) can interrupt a connect too: that one is simply made again.
inline int connectLoopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if ((error != EADDRNOTAVAIL && error != EINTR) || std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(error));
      std::abort();
    }
    if (error == EADDRNOTAVAIL) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace fuzz_support
