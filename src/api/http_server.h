#pragma once
// The HTTP/1.1 server. The only part of the agent that knows the server library.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/engine.h"
#include "common/error.h"

namespace tarvo {

class ServerTls;

struct ServerOptions {
  // A batch of 200k keys is about 30 MB of JSON; anything larger is answered 413.
  std::size_t bodyLimit = 64 * 1024 * 1024;
  std::size_t headerLimit = 64 * 1024;
  int ioThreads = 2;
  int workerThreads = 8;  // blocking handlers (store, child processes)

  // Time limits, so that a client cannot hold a socket and its memory without finishing a
  // request. A connection that breaks one is closed without an answer.
  // The whole request head, from the accept or, on a kept-alive connection, from the first
  // byte of the next request: a head sent a byte at a time does not reset it.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // No byte of the request body for this long; a body that keeps arriving is never cut off.
  std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(30);
  // The client takes no byte of the answer (its socket buffer stays full) for this long.
  std::chrono::milliseconds answerStallTimeout = std::chrono::seconds(60);

  // When set, every connection speaks TLS only, with the context current at its accept. The
  // handshake counts against the head's limit, so one that never finishes is closed by it.
  std::shared_ptr<const ServerTls> tls;
};

class HttpServer {
 public:
  HttpServer(const Engine& engine, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds ":" + port on every interface (an empty port lets the system choose). The error text
  // reads like "listen tcp :8080: bind: address already in use".
  Result<void> listen(std::string_view port);
  unsigned short boundPort() const;
  // Serves until stop(); returns when every I/O thread has finished.
  void run();
  void stop();
  // Connections closed for breaking a time limit, since start. Nothing is logged for them: a
  // client must not be able to fill the log.
  std::uint64_t timedOutConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
