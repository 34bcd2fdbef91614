/*
 * Runs the project's own router and HTTP server inside the test process, so that client code can
 * be pointed at a real socket. Routes go in through add(), start() binds the port and hands the
 * serving loop to a background thread, and url() then gives the address to call. The list of
 * received requests is filled from the serving side and read by the test, so a mutex guards it.
 */
#pragma once
// A real HTTP server on 127.0.0.1 with an ephemeral port, for client-side tests. Routes are
// added before start(); every request a route receives is recorded as "METHOD path".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/http_server.h"
#include "config/config.h"

namespace tarvo::testing_support {

class LoopbackServer {
 public:
  LoopbackServer() : config_(Config{}), engine_(config_) {}
  ~LoopbackServer() {
    // The thread's lambda takes no stop token, so the jthread's own stop request cannot end run();
    // stop() has to come before the join.
    if (server_) server_->stop();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void add(std::string method, std::string path, Handler handler) {
    engine_.router().add({std::move(method), std::move(path),
                          [this, handler = std::move(handler)](const Request& request) {
                            // Recorded before the handler runs, so a request shows up in
                            // received() even while its handler is still busy.
                            record(request.method + " " + request.path);
                            return handler(request);
                          },
                          /*isPublic=*/true});
  }

  void start(ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(engine_, std::move(options));
    // Listening comes before the thread starts, so url() has a port to read as soon as start()
    // returns.
    ASSERT_TRUE(server_->listen("").has_value());
    thread_ = std::jthread([this] { server_->run(); });
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->boundPort()) + std::string(path);
  }

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(line));
  }

  ConfigSnapshot config_;
  Engine engine_;
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

// A loopback port with nothing listening: bound once to learn a free number, then closed.
inline unsigned short closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero from the initialiser, which lets bind() pick a free one; getsockname()
  // then writes the chosen number back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tarvo::testing_support
