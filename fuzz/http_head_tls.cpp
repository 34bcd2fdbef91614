// The request-head target over TLS: the same raw bytes, sent inside a TLS connection to the
// server in TLS mode, then close_notify; the server must answer what it can and close too. The
// handshake itself is OpenSSL's and is not what is fuzzed: after the first connection the client
// resumes its session, so most of the time goes to the bytes inside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http_head_server.h"

namespace {

// The server's certificate, made in memory and written where ServerTls reads its files.
std::shared_ptr<const tarvo::ServerTls> loadTls() {
  auto identity = tarvo::makeSelfSignedIdentity("fuzz.example.com", 30);
  std::string dir = (std::filesystem::temp_directory_path() / "fuzz_tls.XXXXXX").string();
  if (!identity || ::mkdtemp(dir.data()) == nullptr) std::abort();
  std::ofstream(dir + "/api.pem") << identity->certificate;
  std::ofstream(dir + "/api.key") << identity->privateKey;
  auto tls = tarvo::ServerTls::load({dir + "/api.pem", dir + "/api.key", ""});
  std::filesystem::remove_all(dir);
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().message.c_str());
    std::abort();
  }
  return std::move(*tls);
}

struct Client {
  fuzz_support::Served served{loadTls()};
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_SESSION* session = nullptr;  // the last one the server gave, resumed by the next connection
};

Client& client() {
  static auto* made = new Client;  // runs until the process ends
  return *made;
}

// A connected socket with the harness's time limits.
int connectToServer(Client& c) {
  return fuzz_support::connectLoopback(c.served.server->boundPort());
}

// A TLS connection, resuming the last session when there is one. A resumption that fails (rarely,
// on a loaded machine) is tried once more with a full handshake, which must succeed.
SSL* handshake(Client& c, int& fd) {
  for (const bool resume : {true, false}) {
    if (!resume) {
      ::close(fd);
      fd = connectToServer(c);
    }
    SSL* ssl = SSL_new(c.context);
    SSL_set_fd(ssl, fd);
    if (resume && c.session != nullptr) SSL_set_session(ssl, c.session);
    if (SSL_connect(ssl) == 1) return ssl;
    std::fprintf(stderr, "the handshake failed%s:\n", resume ? " (resuming)" : "");
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    if (c.session == nullptr) break;  // that was already a full handshake
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& c = client();
  int fd = connectToServer(c);
  SSL* ssl = handshake(c, fd);
  // The server may close early (a bad head); what it did not read is then refused.
  std::size_t sent = 0;
  while (sent < size) {
    const int n = SSL_write(ssl, data + sent, static_cast<int>(size - sent));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);  // close_notify: the client's side is done
  char buffer[4096];
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) continue;
    const int reason = SSL_get_error(ssl, n);
    if ((reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_WANT_READ) && errno == EAGAIN) {
      std::fprintf(stderr, "the server kept a closed client's connection open\n");
      std::abort();
    }
    break;  // closed (close_notify, end of stream or reset)
  }
  if (SSL_SESSION* next = SSL_get1_session(ssl)) {
    if (SSL_SESSION_is_resumable(next)) {
      SSL_SESSION_free(c.session);
      c.session = next;
    } else {
      SSL_SESSION_free(next);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return 0;
}
