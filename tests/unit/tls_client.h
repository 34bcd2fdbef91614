#pragma once
// A blocking TLS client for server tests (OpenSSL directly): chooses its protocol versions,
// ciphers and client certificate, and watches for the server closing the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/server_tls.h"

namespace tarvo::testing_support {

struct TlsClientOptions {
  std::string trustedPem{};               // the server must chain to this; empty: not verified
  std::optional<PemIdentity> identity{};  // the client certificate, when one is presented
  int minVersion = 0;                     // 0: OpenSSL's default
  int maxVersion = 0;
  std::string tls12Ciphers{};            // empty: OpenSSL's default
  std::string serverName = "localhost";  // checked against the certificate when verifying
};

class TlsClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TlsClient(unsigned short port, const TlsClientOptions& options = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    context_ = SSL_CTX_new(TLS_client_method());
    // A record without data (a session ticket) ends a read, so that waits can be paced.
    SSL_CTX_clear_mode(context_, SSL_MODE_AUTO_RETRY);
    if (options.minVersion != 0) {
      SSL_CTX_set_security_level(context_, 0);  // lets the client offer what the server refuses
      SSL_CTX_set_min_proto_version(context_, options.minVersion);
    }
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    if (!options.tls12Ciphers.empty()) {
      SSL_CTX_set_cipher_list(context_, options.tls12Ciphers.c_str());
    }
    if (!options.trustedPem.empty()) {
      BIO* bio =
          BIO_new_mem_buf(options.trustedPem.data(), static_cast<int>(options.trustedPem.size()));
      while (X509* trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), trusted);
        X509_free(trusted);
      }
      BIO_free(bio);
      ERR_clear_error();
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    }
    if (options.identity) {
      BIO* bio = BIO_new_mem_buf(options.identity->certificate.data(),
                                 static_cast<int>(options.identity->certificate.size()));
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      bio = BIO_new_mem_buf(options.identity->privateKey.data(),
                            static_cast<int>(options.identity->privateKey.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      SSL_CTX_use_certificate(context_, certificate);
      SSL_CTX_use_PrivateKey(context_, key);
      X509_free(certificate);
      EVP_PKEY_free(key);
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
    if (!options.trustedPem.empty()) SSL_set1_host(ssl_, options.serverName.c_str());
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // True when the handshake completed on the client's side. With TLS 1.3 a refused client
  // certificate shows only at the first read.
  bool handshake() {
    ERR_clear_error();
    const bool done = SSL_connect(ssl_) == 1;
    if (!done) error_ = errorText();
    return done;
  }

  bool send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

  // One answer (head and Content-Length bytes of body); what came before an error otherwise.
  std::string readAnswer() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::exchange(buffer_, {});
    }
    const std::size_t headEnd = buffer_.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (auto at = buffer_.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      length = std::stoul(buffer_.substr(at + 16));
    }
    while (buffer_.size() < headEnd + length) {
      if (!fill()) break;
    }
    std::string answer = buffer_.substr(0, std::min(buffer_.size(), headEnd + length));
    buffer_.erase(0, answer.size());
    return answer;
  }

  // Everything until the connection ends; whether it ended with the server's close_notify.
  std::pair<std::string, bool> readToTheEnd() {
    std::string all = std::exchange(buffer_, {});
    char chunk[65536];
    for (;;) {
      const int n = readData(chunk, sizeof chunk);
      if (n > 0) {
        all.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const bool clean = lastError_ == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return {all, clean};
    }
  }

  // Sends `dribble` over TCP one byte every `pace` (no TLS: the handshake never finishes) and
  // returns how long until the server closed, or nothing when `limit` passed first.
  std::optional<Clock::duration> waitForCloseRaw(Clock::duration limit, std::string_view dribble,
                                                 Clock::duration pace) {
    const auto start = Clock::now();
    auto nextByte = start;
    std::size_t sent = 0;
    while (Clock::now() - start < limit) {
      if (sent < dribble.size() && Clock::now() >= nextByte) {
        ::send(fd_, dribble.data() + sent++, 1, MSG_NOSIGNAL);
        nextByte += pace;
      }
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, 10) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) rawReceived_.append(chunk, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return Clock::now() - start;
    }
    return std::nullopt;
  }

  // Over TLS: sends `dribble` one byte (one record) every `pace` and returns how long until the
  // connection ended, or nothing when `limit` passed first. Bytes read are kept in received().
  std::optional<Clock::duration> waitForClose(Clock::duration limit, std::string_view dribble = {},
                                              Clock::duration pace = {}) {
    const auto start = Clock::now();
    auto nextByte = start;
    std::size_t sent = 0;
    while (Clock::now() - start < limit) {
      if (sent < dribble.size() && Clock::now() >= nextByte) {
        SSL_write(ssl_, dribble.data() + sent++, 1);
        nextByte += pace;
      }
      pollfd watch{fd_, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && ::poll(&watch, 1, 10) <= 0) continue;
      char chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        rawReceived_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) continue;  // a record that held no data
      return Clock::now() - start;
    }
    return std::nullopt;
  }

  const std::string& received() const { return rawReceived_; }
  const std::string& error() const { return error_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  static std::string errorText() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "no OpenSSL error";
  }
  // One read of application data, waiting out records without any (for up to 5 s).
  int readData(char* out, int size) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      const int n = SSL_read(ssl_, out, size);
      if (n > 0) return n;
      lastError_ = SSL_get_error(ssl_, n);
      if (lastError_ != SSL_ERROR_WANT_READ || Clock::now() >= deadline) return n;
    }
  }
  bool fill() {
    char chunk[4096];
    const int n = readData(chunk, sizeof chunk);
    if (n <= 0) {
      error_ = errorText();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::string rawReceived_;
  std::string error_;
  int lastError_ = SSL_ERROR_NONE;
};

}  // namespace tarvo::testing_support
