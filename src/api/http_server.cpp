#include "api/http_server.h"
#include "api/server_tls.h"
#include "api/tls_socket.h"
#include "common/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tarvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Flattened, a short head and body go out as one TLS record, not one record each.
using TlsStream = beast::flat_stream<TlsSocket>;

namespace {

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

// The status line and headers; the body goes out beside them without being copied.
std::string serializeHead(const Response& response, unsigned version, bool keepAlive) {
  auto status = static_cast<http::status>(response.status);
  std::string_view reason = http::obsolete_reason(status);
  std::string out;
  out.reserve(160);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  auto header = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (!response.contentType.empty()) header("Content-Type", response.contentType);
  for (const auto& [name, value] : response.headers) header(name, value);
  // A streamed answer's length is not known up front: chunks on HTTP/1.1, the close on 1.0.
  if (!response.stream) {
    header("Content-Length", std::to_string(response.body.size()));
  } else if (version == 11) {
    header("Transfer-Encoding", "chunked");
  }
  if (!keepAlive && version == 11) header("Connection", "close");
  if (keepAlive && version == 10) header("Connection", "keep-alive");
  out += "\r\n";
  return out;
}

// Raises the descriptor limit so many idle clients cannot starve the agent of sockets.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A connection's socket and the time by which its current wait must end. Deadlines are plain
// values checked by a sweep, so the hot path sets no timer per read or write.
struct Connection : boost::intrusive::list_base_hook<
                        boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  explicit Connection(tcp::socket& socket) : socket(&socket) {}
  void expiresAfter(std::chrono::milliseconds limit, TimeLimit which) {
    const auto now = Clock::now();
    deadline = now + limit;
    kind = which;
    // A request's time runs from its head's deadline: the accept, or the first byte of a
    // kept-alive connection's next request.
    if (which == TimeLimit::Head) started = now;
  }
  void expiresNever() { deadline = Clock::time_point::max(); }
  // The wait for a kept-alive connection's next request, from the moment its last answer was
  // written (read for the latency histogram already).
  void idleFrom(Clock::time_point answered, std::chrono::milliseconds limit) {
    deadline = answered + limit;
    kind = TimeLimit::Idle;
  }

  tcp::socket* socket;  // the TCP socket under the stream, which the sweep closes
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point started;         // when the current request's head began
  Clock::time_point answered;        // when the last answer was written
  TimeLimit kind = TimeLimit::Head;  // the limit the deadline stands for
  bool expired = false;              // the sweep closed the socket
};

// What an answer left the connection fit for: the next request, a clean close, or only a cut
// (a write failed, or a streamed answer broke off: over TLS no close_notify may then make a
// truncated answer look whole).
enum class Next { KeepAlive, Close, Broken };

// The TLS layer failed or the client closed without close_notify: nothing to answer on.
bool isTlsFailure(const boost::system::error_code& error) {
  return error.category() == asio::error::get_ssl_category() ||
         error == asio::ssl::error::stream_truncated;
}

// OpenSSL recognised an HTTP request where a TLS handshake should start.
bool isPlainHttp(const boost::system::error_code& error) {
  return error.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_HTTP_REQUEST;
}

using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// One single-threaded context per I/O thread: no lock contention inside Asio. Its connections
// are touched only on its thread.
struct IoThread {
  ConnectionList connections;  // declared first: the context's sessions unlink on destruction
  asio::io_context context{1};
};

// What a kept-alive plain connection reads its next request into while it waits: Beast's own
// first read size, enough for a usual head.
constexpr std::size_t kIdleReadSize = 512;

// How often the deadlines are checked: a close comes at most this late.
std::chrono::milliseconds sweepInterval(const ServerOptions& options) {
  auto shortest = std::min({options.headTimeout, options.idleTimeout, options.bodyStallTimeout,
                            options.answerStallTimeout});
  return std::clamp(shortest / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Engine& engine, ServerOptions options)
      : engine(engine),
        options(options),
        threads(makeThreads(options.ioThreads)),
        acceptor(threads.front()->context),
        workers(static_cast<std::size_t>(options.workerThreads)) {}

  // The acceptor lives on the first I/O thread and hands connections out in turn.
  static std::vector<std::unique_ptr<IoThread>> makeThreads(int count) {
    std::vector<std::unique_ptr<IoThread>> made;
    for (int i = 0; i < std::max(count, 1); ++i) made.push_back(std::make_unique<IoThread>());
    return made;
  }

  const Engine& engine;
  ServerOptions options;
  std::vector<std::unique_ptr<IoThread>> threads;
  tcp::acceptor acceptor;
  asio::thread_pool workers;
  std::atomic<std::uint64_t> timedOut{0};

  // Closes the connections of one I/O thread whose deadline has passed; their pending read or
  // write ends with an error and the session sees `expired`.
  asio::awaitable<void> sweep(IoThread& thread) {
    asio::steady_timer timer(thread.context);
    const auto interval = sweepInterval(options);
    while (true) {
      timer.expires_after(interval);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto now = Clock::now();
      for (Connection& connection : thread.connections) {
        if (connection.expired || connection.deadline > now) continue;
        connection.expired = true;
        // Before the close, so a client that sees it sees the count.
        timedOut.fetch_add(1);
        engine.countTimedOut(connection.kind);
        boost::system::error_code ignored;
        connection.socket->close(ignored);
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    std::size_t next = 0;
    while (true) {
      IoThread& target = *threads[next++ % threads.size()];
      auto [ec, socket] =
          co_await acceptor.async_accept(target.context, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or similar: pause briefly instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(target.context, session(target, std::move(socket)), asio::detached);
    }
  }

  // A handler that may block (the store, child processes) runs on the worker pool.
  asio::awaitable<Response> runOnWorkers(const ApiRoute& route, const Request& request) {
    co_return co_await asio::co_spawn(
        workers, [&]() -> asio::awaitable<Response> { co_return engine.run(route, request); },
        asio::use_awaitable);
  }

  // On a plain connection, writes what the socket takes at once: an answer that fits its buffer
  // (nearly every one) goes out without a trip through the reactor and without a deadline.
  // False when the connection failed.
  template <typename Stream, typename Buffers>
  static bool writeNow(Stream& stream, beast::buffers_suffix<Buffers>& rest) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      boost::system::error_code ec;
      const std::size_t written = stream.write_some(rest, ec);  // the socket never blocks
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
      rest.consume(written);
    }
    return true;
  }

  // Writes piece by piece so that the limit is on a client that stops reading, not on the
  // time a large answer takes over a slow link.
  template <typename Stream, typename Buffers>
  asio::awaitable<bool> writeAll(Stream& stream, Connection& connection, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    if (!writeNow(stream, rest)) co_return false;
    while (beast::buffer_bytes(rest) > 0) {
      connection.expiresAfter(options.answerStallTimeout, TimeLimit::Answer);
      auto [ec, written] =
          co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      rest.consume(written);
    }
    connection.expiresNever();
    co_return true;
  }

  template <typename Stream>
  asio::awaitable<Next> send(Stream& stream, Connection& connection, const Response& response,
                             unsigned version, bool keepAlive) {
    if (response.stream) {
      co_return co_await sendStream(stream, connection, response, version, keepAlive);
    }
    std::string head = serializeHead(response, version, keepAlive);
    if (!co_await writeAll(
            stream, connection,
            std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(response.body)})) {
      co_return Next::Broken;
    }
    co_return keepAlive ? Next::KeepAlive : Next::Close;
  }

  // The next piece of a streamed answer, made on the worker pool (it may read the store).
  asio::awaitable<Result<bool>> nextPiece(const Response& response, std::string& piece) {
    co_return co_await asio::co_spawn(
        workers,
        [&]() -> asio::awaitable<Result<bool>> {
          try {
            co_return response.stream(piece);
          } catch (const std::exception& fault) {
            co_return fail(fault.what());
          } catch (...) {
            co_return fail("unknown fault");
          }
        },
        asio::use_awaitable);
  }

  // Each piece is written as it is made, under the same stall limit as any answer; a piece that
  // fails to come ends the connection without the closing chunk, so the client sees the answer
  // cut short.
  template <typename Stream>
  asio::awaitable<Next> sendStream(Stream& stream, Connection& connection, const Response& response,
                                   unsigned version, bool keepAlive) {
    const bool chunked = version == 11;
    keepAlive = keepAlive && chunked;
    std::string head = serializeHead(response, version, keepAlive);
    if (!co_await writeAll(stream, connection,
                           std::array<asio::const_buffer, 1>{asio::buffer(head)})) {
      co_return Next::Broken;
    }
    std::string piece;
    for (bool more = true; more;) {
      auto next = co_await nextPiece(response, piece);
      if (!next) co_return Next::Broken;
      more = *next;
      if (piece.empty()) continue;  // an empty chunk would end the answer
      if (!chunked) {
        if (!co_await writeAll(stream, connection,
                               std::array<asio::const_buffer, 1>{asio::buffer(piece)})) {
          co_return Next::Broken;
        }
        continue;
      }
      std::array<char, 20> size{};
      auto end = std::to_chars(size.data(), size.data() + size.size() - 2, piece.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size.data(), static_cast<std::size_t>(end - size.data())),
          asio::buffer(piece), asio::buffer("\r\n", 2)};
      if (!co_await writeAll(stream, connection, chunk)) co_return Next::Broken;
    }
    if (chunked) {
      if (!co_await writeAll(stream, connection,
                             std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)})) {
        co_return Next::Broken;
      }
    }
    co_return keepAlive ? Next::KeepAlive : Next::Close;
  }

  // Waits on a kept-alive connection for the first bytes of the next request.
  template <typename Stream>
  asio::awaitable<bool> awaitNextRequest(Stream& stream, Connection& connection,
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

  asio::awaitable<void> session(IoThread& thread, tcp::socket socket) {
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
    auto [handshakeError, unused] =
        co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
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
  asio::awaitable<Next> serve(Stream& stream, Connection& connection, const std::string& clientIp) {
    beast::flat_buffer buffer;
    // The answer's time goes to the latency histogram once it is written.
    auto observed = [this, &connection](const ApiRoute* route, Next next) {
      connection.answered = Clock::now();
      engine.observe(route, connection.answered - connection.started);
      return next;
    };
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
      auto [headError, headRead] = co_await http::async_read_header(
          stream, buffer, head, asio::as_tuple(asio::use_awaitable));
      (void)headRead;
      if (headError) {
        if (connection.expired) co_return Next::Broken;  // closed already: no answer
        if (headError == http::error::header_limit) {
          engine.count(nullptr, 431);
          co_return observed(
              nullptr, co_await send(stream, connection,
                                     Response::text(431, "431 Request Header Fields Too Large"),
                                     11, false));
        }
        if (headError != http::error::end_of_stream && headError != asio::error::eof &&
            headError != asio::error::connection_reset &&
            headError != asio::error::operation_aborted && !isTlsFailure(headError)) {
          engine.count(nullptr, 400);
          co_return observed(nullptr, co_await send(stream, connection,
                                                    Response::text(400, "400 Bad Request"), 11,
                                                    false));
        }
        co_return Next::Close;
      }

      const auto& message = head.get();
      unsigned version = message.version();
      std::string_view target = message.target();
      std::size_t question = target.find('?');
      std::string_view path = target.substr(0, question);
      std::string_view query =
          question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
      std::string_view method = message.method_string();
      // Sent twice, the header is ambiguous: taken as absent.
      std::string_view authorization;
      if (message.count(http::field::authorization) == 1) {
        authorization = message[http::field::authorization];
      }

      Engine::Decision decision = engine.decide(method, path, query, clientIp, authorization);
      if (decision.answer) {
        // The body was not read; the connection can only go on when there was none.
        bool keepAlive = message.keep_alive() && head.is_done();
        engine.count(decision.route, decision.answer->status);
        Next next = observed(decision.route, co_await send(stream, connection,
                                                           std::move(*decision.answer), version,
                                                           keepAlive));
        if (next != Next::KeepAlive) co_return next;
        continue;
      }

      if (head.content_length() && *head.content_length() > options.bodyLimit) {
        engine.count(decision.route, 413);
        co_return observed(decision.route,
                           co_await send(stream, connection,
                                         Response::text(413, "413 Request Entity Too Large"),
                                         version, false));
      }
      http::request_parser<http::string_body> full{std::move(head)};
      full.body_limit(options.bodyLimit);  // chunked bodies are counted as they arrive
      // The body's limit is on a stall: each piece that arrives gives the next one time.
      boost::system::error_code bodyError;
      while (!bodyError && !full.is_done()) {
        connection.expiresAfter(options.bodyStallTimeout, TimeLimit::Body);
        std::size_t bodyRead = 0;
        std::tie(bodyError, bodyRead) = co_await http::async_read_some(
            stream, buffer, full, asio::as_tuple(asio::use_awaitable));
      }
      if (bodyError == http::error::body_limit) {
        engine.count(decision.route, 413);
        co_return observed(decision.route,
                           co_await send(stream, connection,
                                         Response::text(413, "413 Request Entity Too Large"),
                                         version, false));
      }
      if (bodyError) co_return connection.expired ? Next::Broken : Next::Close;
      connection.expiresNever();  // a handler may take its time

      auto request_message = full.release();
      Request request;
      request.method = std::string(method);
      request.path = std::string(path);
      request.query = std::string(query);
      request.clientIp = clientIp;
      request.params = std::move(decision.params);
      for (const auto& field : request_message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(request_message.body());

      // A cheap handler runs here on the I/O thread: no hop to a worker and back. (Not as one
      // `?:` with the co_await: GCC destroyed that expression's answer twice.)
      Response response;
      if (decision.route->inlineSafe) {
        response = engine.run(*decision.route, request);
      } else {
        response = co_await runOnWorkers(*decision.route, request);
      }
      engine.count(decision.route, response.status);
      Next next = observed(decision.route,
                           co_await send(stream, connection, std::move(response), version,
                                         request_message.keep_alive()));
      if (next != Next::KeepAlive) co_return next;
    }
  }
};

HttpServer::HttpServer(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, options)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->workers.join();
}

Result<void> HttpServer::listen(std::string_view port) {
  std::string prefix = "listen tcp :" + std::string(port) + ": ";
  unsigned short number = 0;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return fail(prefix + "unknown port");
    }
    number = static_cast<unsigned short>(value);
  }

  raiseFileLimit();
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  // One dual-stack socket serves IPv4 and IPv6; without IPv6 fall back to IPv4 alone.
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), number);
  if (ec) {
    boost::system::error_code closeError;
    acceptor.close(closeError);
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), number);
  }
  if (ec) return fail(prefix + "socket: " + lowerFirst(ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(prefix + "bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + "listen: " + lowerFirst(ec.message()));
  return {};
}

unsigned short HttpServer::boundPort() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::run() {
  auto& ioThreads = impl_->threads;
  asio::co_spawn(ioThreads.front()->context, impl_->acceptLoop(), asio::detached);
  for (auto& thread : ioThreads) {
    asio::co_spawn(thread->context, impl_->sweep(*thread), asio::detached);
  }
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < ioThreads.size(); ++i) {
    threads.emplace_back([&context = ioThreads[i]->context] { context.run(); });
  }
  ioThreads.front()->context.run();
}

std::uint64_t HttpServer::timedOutConnections() const {
  return impl_->timedOut.load();
}

void HttpServer::stop() {
  for (auto& thread : impl_->threads) thread->context.stop();
}

}  // namespace tarvo
