// Raw bytes sent to the HTTP server over loopback, the way a client sends them: the request head,
// the routing behind it, and whatever body follows. The client then closes its side; the server
// must answer what it can and close too. fuzz_http_head_tls sends the same over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "http_head_server.h"

namespace {

unsigned short port() {
  static auto* served = new fuzz_support::Served;  // runs until the process ends
  return served->server->boundPort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = fuzz_support::connectLoopback(port());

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
