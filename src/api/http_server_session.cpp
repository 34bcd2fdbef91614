// A connection from its accept to its close: plain, or TLS with a handshake first (a plain HTTP
// request on the TLS port is told why it gets nothing more), then close_notify.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "api/http_server_impl.h"
#include "api/server_tls.h"

namespace tarvo {

namespace {

using asio::ip::tcp;

std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// OpenSSL recognised an HTTP request where a TLS handshake should start.
bool isPlainHttp(const boost::system::error_code& error) {
  return error.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_HTTP_REQUEST;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(IoThread& thread, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string clientIp = peerAddress(socket);
  Connection connection(socket);
  thread.connections.push_back(connection);
  // Over TLS the handshake and the first head share this deadline, counted from the accept.
  connection.expiresAfter(options.headTimeout, TimeLimit::Head);
  if (!options.tls) {
    socket.non_blocking(true, ignored);  // for the writes tried at once
    co_await serve(socket, connection, clientIp);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

  // A client that sends nothing costs no TLS state: it is made with the first bytes.
  auto [waitError] =
      co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (waitError || connection.expired) co_return;
  // The context stays alive with the connection, even when SIGHUP replaces it meanwhile.
  auto tlsContext = options.tls->context();
  TlsStream stream(std::move(socket), tlsContext, tlsContext->native_handle());
  TlsSocket& tls = stream.next_layer();
  tcp::socket& tcpSocket = tls.socket();
  connection.socket = &tcpSocket;
  auto [handshakeError, unused] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
  (void)unused;
  if (handshakeError) {
    // Nothing is logged: anyone can fail a handshake. A plain HTTP request gets told why.
    if (!connection.expired && isPlainHttp(handshakeError)) {
      engine.count(nullptr, 400);
      co_await send(tcpSocket, connection,
                    Response::text(400, "Client sent an HTTP request to an HTTPS server.\n"), 11,
                    false);
      tcpSocket.shutdown(tcp::socket::shutdown_send, ignored);
      // What is left of the request is read and dropped: closing on unread bytes would send a
      // reset, which can overtake the answer.
      std::array<char, 4096> rest;
      for (int i = 0; i < 16 && tcpSocket.available(ignored) > 0; ++i) {
        tcpSocket.read_some(asio::buffer(rest), ignored);
      }
    }
    co_return;
  }
  const Next end = co_await serve(stream, connection, clientIp);
  if (end != Next::Broken && !connection.expired) {
    // close_notify, so that an answer ended by the close is known to be whole; the client's
    // own close_notify is not waited for.
    connection.expiresAfter(options.answerStallTimeout, TimeLimit::Answer);
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  tcpSocket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tarvo
