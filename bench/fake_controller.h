#pragma once
// A sing-box controller for the benchmarks: a child process on 127.0.0.1 that answers
// GET /connections with a fixed body and GET /logs with a fixed stream (chunked, then closed).
// The answers are built in the child, so their memory never counts against the agent's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/agent.h"

namespace tarvo::bench {

// A listening socket on 127.0.0.1 at a port the kernel picks, given back in `port`.
inline int listenOnLoopback(int backlog, int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return listener;
}

struct ControllerAnswers {
  std::vector<std::string> connections;  // /connections bodies, one per request, the last repeats
  std::vector<std::string> logs;  // /logs: these pieces in turn, `logRepeats` times
  int logRepeats = 1;
};

// The request's head (what arrived up to its blank line, or until the peer stopped sending).
inline std::string readRequestHead(int client) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

class FakeControllerProcess {
 public:
  explicit FakeControllerProcess(const std::function<ControllerAnswers()>& make) {
    const int listener = listenOnLoopback(16, port_);
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      const ControllerAnswers answers = make();
      (void)!::write(ready[1], "r", 1);  // answers built: timing may start
      ::close(ready[1]);
      serve(listener, answers);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(listener);
  }

  ~FakeControllerProcess() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void serve(int listener, const ControllerAnswers& answers) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t served = 0;
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      const std::string request = readRequestHead(client);
      if (request.starts_with("GET /connections ") && !answers.connections.empty()) {
        const std::string& body = answers.connections[std::min(served, answers.connections.size() - 1)];
        ++served;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        (void)(writeAll(client, head.data(), head.size()) &&
               writeAll(client, body.data(), body.size()));
      } else if (request.starts_with("GET /logs ")) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        bool open = writeAll(client, head.data(), head.size());
        for (int round = 0; open && round < answers.logRepeats; ++round) {
          for (const auto& piece : answers.logs) {
            char size[32];
            const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            open = writeAll(client, size, static_cast<std::size_t>(sizeLength)) &&
                   writeAll(client, piece.data(), piece.size()) && writeAll(client, "\r\n", 2);
            if (!open) break;
          }
        }
        if (open) writeAll(client, "0\r\n\r\n", 5);
      } else {
        const char* notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        writeAll(client, notFound, std::char_traits<char>::length(notFound));
      }
      ::close(client);
    }
  }

  int port_ = 0;
  pid_t child_ = -1;
};

// An agent on the store at `database`, reading the controller at `controllerUrl`; exits the
// benchmark when the store cannot be opened.
inline std::unique_ptr<Agent> openAgent(const std::string& database,
                                        const std::string& controllerUrl) {
  Paths paths;
  paths.controllerUrl = controllerUrl;
  auto store = initDatabase(database);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    std::exit(1);
  }
  return std::make_unique<Agent>(paths, Config{}, std::move(*store));
}

// The agent's resident memory from /proc/self/status, in MB: the peak (VmHWM) and now, split into
// its own pages (RssAnon) and pages of files and shared libraries (RssFile).
struct Memory {
  double peak = 0, anon = 0, file = 0;
};
inline Memory readMemory() {
  Memory memory;
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return memory;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    long kb = 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) memory.peak = kb / 1024.0;
    if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) memory.anon = kb / 1024.0;
    if (std::sscanf(line, "RssFile: %ld kB", &kb) == 1) memory.file = kb / 1024.0;
  }
  std::fclose(status);
  return memory;
}

}  // namespace tarvo::bench
