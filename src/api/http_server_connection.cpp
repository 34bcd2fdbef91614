// One connection from its accept to its close: plain, or TLS after a handshake (a plain HTTP
// request on the TLS port is told why it gets nothing more); then its requests one after another
// (the head read and judged by the route table, the body read under its stall limit, the handler
// run, the wait for the next request); then close_notify over TLS.
// The session and the request loop share one file: with the loop in a file of its own, GCC 12
// warns falsely (-Wmismatched-new-delete) on the loop's coroutine frame.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// The TLS layer failed or the client closed without close_notify: nothing to answer on.
bool isTlsFailure(const boost::system::error_code& error) {
  return error.category() == asio::error::get_ssl_category() ||
         error == asio::ssl::error::stream_truncated;
}

// What a kept-alive plain connection reads its next request into while it waits: Beast's own
// first read size, enough for a usual head.
constexpr std::size_t kIdleReadSize = 512;

// A request target's path and its query (the text after "?", or empty).
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  return {path, query};
}

// The route table's judgement of a request head. The views into the head end here: the head
// moves on into the parser that reads the body.
Engine::Decision judge(const Engine& engine, const http::request_header<>& message,
                       const std::string& clientIp) {
  const auto [path, query] = splitTarget(message.target());
  std::string_view method = message.method_string();
  // Sent twice, the header is ambiguous: taken as absent.
  std::string_view authorization;
  if (message.count(http::field::authorization) == 1) {
    authorization = message[http::field::authorization];
  }
  return engine.decide(method, path, query, clientIp, authorization);
}

// The request a handler sees, with its own copy of each text, made from the whole message.
Request makeRequest(http::request<http::string_body>& request_message, const std::string& clientIp,
                    std::vector<std::pair<std::string, std::string>>&& params) {
  const auto [path, query] = splitTarget(request_message.target());
  Request request;
  request.method = std::string(request_message.method_string());
  request.path = std::string(path);
  request.query = std::string(query);
  request.clientIp = clientIp;
  request.params = std::move(params);
  for (const auto& field : request_message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(request_message.body());
  return request;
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

// Requests on one connection until it closes; says how it ended.
template <typename Stream>
asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::serve(Stream& stream,
                                                                Connection& connection,
                                                                const std::string& clientIp) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first) {
      if (!co_await awaitNextRequest(stream, connection, buffer)) {
        co_return connection.expired ? Next::Broken : Next::Close;
      }
      // One deadline for the whole head, however many reads it takes.
      connection.expiresAfter(options.headTimeout, TimeLimit::Head);
    }
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    // The limit is applied once the head has been judged: an unlisted client gets its 403
    // whatever length it announces.
    head.body_limit(boost::none);
    auto [headError, headRead] =
        co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    (void)headRead;
    if (headError) co_return co_await answerBadHead(stream, connection, headError);

    const auto& message = head.get();
    unsigned version = message.version();
    Engine::Decision decision = judge(engine, message, clientIp);
    if (decision.answer) {
      // The body was not read; the connection can only go on when there was none.
      bool keepAlive = message.keep_alive() && head.is_done();
      engine.count(decision.route, decision.answer->status);
      Next next = observed(
          connection, decision.route,
          co_await send(stream, connection, std::move(*decision.answer), version, keepAlive));
      if (next != Next::KeepAlive) co_return next;
      continue;
    }

    if (head.content_length() && *head.content_length() > options.bodyLimit) {
      co_return co_await answerTooLarge(stream, connection, decision.route, version);
    }
    http::request_parser<http::string_body> full{std::move(head)};
    full.body_limit(options.bodyLimit);  // chunked bodies are counted as they arrive
    // The body's limit is on a stall: each piece that arrives gives the next one time.
    boost::system::error_code bodyError;
    while (!bodyError && !full.is_done()) {
      connection.expiresAfter(options.bodyStallTimeout, TimeLimit::Body);
      std::size_t bodyRead = 0;
      std::tie(bodyError, bodyRead) =
          co_await http::async_read_some(stream, buffer, full, asio::as_tuple(asio::use_awaitable));
    }
    if (bodyError == http::error::body_limit) {
      co_return co_await answerTooLarge(stream, connection, decision.route, version);
    }
    if (bodyError) co_return connection.expired ? Next::Broken : Next::Close;
    connection.expiresNever();  // a handler may take its time

    auto request_message = full.release();
    Request request = makeRequest(request_message, clientIp, std::move(decision.params));

    // A cheap handler runs here on the I/O thread: no hop to a worker and back. (Not as one
    // `?:` with the co_await: GCC destroyed that expression's answer twice.)
    Response response;
    if (decision.route->inlineSafe) {
      response = engine.run(*decision.route, request);
    } else {
      response = co_await runOnWorkers(*decision.route, request);
    }
    engine.count(decision.route, response.status);
    Next next = observed(connection, decision.route,
                         co_await send(stream, connection, std::move(response), version,
                                       request_message.keep_alive()));
    if (next != Next::KeepAlive) co_return next;
  }
}

// The answer's time goes to the latency histogram once it is written.
HttpServer::Impl::Next HttpServer::Impl::observed(Connection& connection, const ApiRoute* route,
                                                  Next next) {
  connection.answered = Clock::now();
  engine.observe(route, connection.answered - connection.started);
  return next;
}

// A head that could not be read: answered when the client can be told why, else closed.
template <typename Stream>
asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::answerBadHead(
    Stream& stream, Connection& connection, boost::system::error_code headError) {
  if (connection.expired) co_return Next::Broken;  // closed already: no answer
  if (headError == http::error::header_limit) {
    engine.count(nullptr, 431);
    co_return observed(
        connection, nullptr,
        co_await send(stream, connection,
                      Response::text(431, "431 Request Header Fields Too Large"), 11, false));
  }
  if (headError != http::error::end_of_stream && headError != asio::error::eof &&
      headError != asio::error::connection_reset && headError != asio::error::operation_aborted &&
      !isTlsFailure(headError)) {
    engine.count(nullptr, 400);
    co_return observed(
        connection, nullptr,
        co_await send(stream, connection, Response::text(400, "400 Bad Request"), 11, false));
  }
  co_return Next::Close;
}

// A body over the limit, announced or counted as it arrived; the connection closes after it.
template <typename Stream>
asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::answerTooLarge(Stream& stream,
                                                                         Connection& connection,
                                                                         const ApiRoute* route,
                                                                         unsigned version) {
  engine.count(route, 413);
  co_return observed(
      connection, route,
      co_await send(stream, connection, Response::text(413, "413 Request Entity Too Large"),
                    version, false));
}

// Waits on a kept-alive connection for the first bytes of the next request.
template <typename Stream>
asio::awaitable<bool> HttpServer::Impl::awaitNextRequest(Stream& stream, Connection& connection,
                                                         beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;  // pipelined: it has begun already
  connection.idleFrom(connection.answered, options.idleTimeout);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Read straight into the buffer: a readiness wait would cost one more system call per
    // request (Asio re-arms the socket in epoll for every wait). A buffer the size of one read
    // stays; a larger one (after a large body it would hold 64 KB) is dropped first.
    if (buffer.capacity() > kIdleReadSize) buffer.shrink_to_fit();
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(kIdleReadSize),
                                                      asio::as_tuple(asio::use_awaitable));
    buffer.commit(read);
    co_return !ec && !connection.expired;
  } else {
    // An idle TLS connection keeps no read buffer.
    buffer.shrink_to_fit();
    // Bytes the TLS layer read with an earlier record are the next request's. Otherwise the
    // wait is on the socket, with no TLS buffer held (OpenSSL frees them between records).
    if (SSL_has_pending(stream.next_layer().native_handle()) == 1) co_return true;
    auto [ec] = co_await connection.socket->async_wait(tcp::socket::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
    co_return !ec && !connection.expired;
  }
}

// A handler that may block (the store, child processes) runs on the worker pool.
asio::awaitable<Response> HttpServer::Impl::runOnWorkers(const ApiRoute& route,
                                                         const Request& request) {
  co_return co_await asio::co_spawn(
      workers, [&]() -> asio::awaitable<Response> { co_return engine.run(route, request); },
      asio::use_awaitable);
}

}  // namespace tarvo
