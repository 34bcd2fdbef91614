#pragma once
// The HTTP/1.1 server. The only part of the agent that knows the server library.
#include <cstddef>
#include <memory>
#include <string_view>

#include "api/engine.h"
#include "common/error.h"

namespace tarvo {

struct ServerOptions {
  // A batch of 200k keys is about 30 MB of JSON; anything larger is answered 413.
  std::size_t bodyLimit = 64 * 1024 * 1024;
  std::size_t headerLimit = 64 * 1024;
  int ioThreads = 2;
  int workerThreads = 8;  // blocking handlers (store, child processes)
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
