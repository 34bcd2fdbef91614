#pragma once
// TLS straight on a non-blocking TCP socket: OpenSSL reads and writes the descriptor itself and
// the stream waits for readiness when it asks to, the way nginx drives it. Against Asio's own
// ssl::stream this saves its two 17 KB buffers per connection and a copy of every byte.
// An Asio AsyncReadStream and AsyncWriteStream, so Beast's parsers read from it. Reads and writes
// must not overlap (the server never does that on one connection).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace tarvo {

namespace tls_detail {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE once the peer has gone; this
// one is the same BIO sending with MSG_NOSIGNAL. Made once, never changed.
inline BIO_METHOD* socketWithoutSigpipe() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(made, [](BIO* bio, const char* data, int size) -> int {
      int fd = -1;
      BIO_get_fd(bio, &fd);
      errno = 0;
      const auto sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      BIO_clear_retry_flags(bio);
      if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
      return static_cast<int>(sent);
    });
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

}  // namespace tls_detail

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Takes the accepted socket; `context` stays alive as long as this connection.
  TlsSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> contextOwner,
            SSL_CTX* context)
      : socket_(std::move(socket)), contextOwner_(std::move(contextOwner)), ssl_(SSL_new(context)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    BIO* bio = BIO_new(tls_detail::socketWithoutSigpipe());
    BIO_set_fd(bio, static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsSocket() { SSL_free(ssl_); }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <typename Token>
  auto async_handshake(Token&& token) {
    return start(Kind::Handshake, nullptr, 0, std::forward<Token>(token));
  }
  // Sends close_notify and does not wait for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
    return start(Kind::Shutdown, nullptr, 0, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = firstBuffer<boost::asio::mutable_buffer>(buffers);
    return start(Kind::Read, first.data(), first.size(), std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer first = firstBuffer<boost::asio::const_buffer>(buffers);
    return start(Kind::Write, const_cast<void*>(first.data()), first.size(),
                 std::forward<Token>(token));
  }

 private:
  enum class Kind { Handshake, Read, Write, Shutdown };

  template <typename Buffer, typename Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // One TLS call, repeated after each readiness wait it asks for. A call that is done at once
  // completes through a post: a completion handler never runs inside the call that started it.
  struct Operation {
    TlsSocket* tls;
    Kind kind;
    void* data;
    std::size_t size;
    bool waited = false;
    std::optional<std::pair<error_code, std::size_t>> result;

    template <typename Self>
    void operator()(Self& self, error_code waitError = {}) {
      if (result) {
        self.complete(result->first, result->second);
        return;
      }
      if (waitError) {
        self.complete(waitError, 0);
        return;
      }
      auto& socket = tls->socket_;
      if (!socket.is_open()) {  // closed by a time limit: the descriptor may be another's now
        finish(self, boost::asio::error::bad_descriptor, 0);
        return;
      }
      SSL* ssl = tls->ssl_;
      ERR_clear_error();
      int n = 0;
      switch (kind) {
        case Kind::Handshake:
          n = SSL_do_handshake(ssl);
          break;
        case Kind::Read:
          if (size == 0) return finish(self, {}, 0);
          n = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
          break;
        case Kind::Write:
          if (size == 0) return finish(self, {}, 0);
          n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
          break;
        case Kind::Shutdown:
          n = SSL_shutdown(ssl);
          break;
      }
      if (n > 0 || (kind == Kind::Shutdown && n == 0)) {
        finish(self, {},
               kind == Kind::Read || kind == Kind::Write ? static_cast<std::size_t>(n) : 0);
        return;
      }
      const int reason = SSL_get_error(ssl, n);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        waited = true;
        socket.async_wait(reason == SSL_ERROR_WANT_READ ? boost::asio::socket_base::wait_read
                                                        : boost::asio::socket_base::wait_write,
                          std::move(self));
        return;
      }
      finish(self, errorOf(reason), 0);
    }

    template <typename Self>
    void finish(Self& self, error_code error, std::size_t bytes) {
      if (waited) {
        self.complete(error, bytes);
        return;
      }
      result.emplace(error, bytes);
      auto executor = tls->socket_.get_executor();
      boost::asio::post(executor, std::move(self));
    }

    static error_code errorOf(int reason) {
      if (reason == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;  // close_notify
      const unsigned long queued = ERR_get_error();
      ERR_clear_error();
      if (queued != 0) {
        return error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
      }
      if (reason == SSL_ERROR_SYSCALL && errno != 0) {
        return error_code(errno, boost::asio::error::get_system_category());
      }
      // The peer closed without close_notify.
      return boost::asio::ssl::error::stream_truncated;
    }
  };

  template <typename Token>
  auto start(Kind kind, void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Operation{this, kind, data, size, false, std::nullopt}, token, socket_);
  }

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<void> contextOwner_;
  SSL* ssl_;
};

}  // namespace tarvo
