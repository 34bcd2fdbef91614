#include "api/http_server.h"
#include "common/text.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
  explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
  // Returns the time it was set at.
  Clock::time_point expiresAfter(std::chrono::milliseconds limit, TimeLimit which) {
    const auto now = Clock::now();
    deadline = now + limit;
    kind = which;
    return now;
  }
  void expiresNever() { deadline = Clock::time_point::max(); }

  tcp::socket socket;
  Clock::time_point deadline = Clock::time_point::max();
  TimeLimit kind = TimeLimit::Head;  // the limit the deadline stands for
  bool expired = false;              // the sweep closed the socket
};

using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// One single-threaded context per I/O thread: no lock contention inside Asio. Its connections
// are touched only on its thread.
struct IoThread {
  ConnectionList connections;  // declared first: the context's sessions unlink on destruction
  asio::io_context context{1};
};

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
        connection.socket.close(ignored);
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

  asio::awaitable<Response> runHandler(const ApiRoute& route, const Request& request) {
    if (route.inlineSafe) co_return engine.run(route, request);
    co_return co_await asio::co_spawn(
        workers, [&]() -> asio::awaitable<Response> { co_return engine.run(route, request); },
        asio::use_awaitable);
  }

  // Writes piece by piece so that the limit is on a client that stops reading, not on the
  // time a large answer takes over a slow link.
  template <typename Buffers>
  asio::awaitable<bool> writeAll(Connection& connection, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      connection.expiresAfter(options.answerStallTimeout, TimeLimit::Answer);
      auto [ec, written] =
          co_await connection.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      rest.consume(written);
    }
    connection.expiresNever();
    co_return true;
  }

  asio::awaitable<bool> send(Connection& connection, const Response& response,
                             unsigned version, bool keepAlive) {
    if (response.stream) co_return co_await sendStream(connection, response, version, keepAlive);
    std::string head = serializeHead(response, version, keepAlive);
    if (!co_await writeAll(connection, std::array<asio::const_buffer, 2>{
                                           asio::buffer(head), asio::buffer(response.body)})) {
      co_return false;
    }
    co_return keepAlive;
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
  asio::awaitable<bool> sendStream(Connection& connection, const Response& response,
                                   unsigned version, bool keepAlive) {
    const bool chunked = version == 11;
    keepAlive = keepAlive && chunked;
    std::string head = serializeHead(response, version, keepAlive);
    if (!co_await writeAll(connection, std::array<asio::const_buffer, 1>{asio::buffer(head)})) {
      co_return false;
    }
    std::string piece;
    for (bool more = true; more;) {
      auto next = co_await nextPiece(response, piece);
      if (!next) co_return false;
      more = *next;
      if (piece.empty()) continue;  // an empty chunk would end the answer
      if (!chunked) {
        if (!co_await writeAll(connection, std::array<asio::const_buffer, 1>{asio::buffer(piece)})) {
          co_return false;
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
      if (!co_await writeAll(connection, chunk)) co_return false;
    }
    if (chunked) {
      if (!co_await writeAll(connection, std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)})) {
        co_return false;
      }
    }
    co_return keepAlive;
  }

  // Waits on a kept-alive connection for the first byte of the next request.
  asio::awaitable<bool> awaitNextRequest(Connection& connection, beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;  // pipelined: it has begun already
    // An idle connection keeps no read buffer (after a large body it would hold 64 KB).
    buffer.shrink_to_fit();
    connection.expiresAfter(options.idleTimeout, TimeLimit::Idle);
    auto [ec] = co_await connection.socket.async_wait(tcp::socket::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    co_return !ec && !connection.expired;
  }

  asio::awaitable<void> session(IoThread& thread, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string clientIp = peerAddress(socket);
    Connection connection(std::move(socket));
    thread.connections.push_back(connection);
    beast::flat_buffer buffer;

    bool open = true;
    for (bool first = true; open; first = false) {
      if (!first && !co_await awaitNextRequest(connection, buffer)) break;
      // One deadline for the whole head, however many reads it takes. The request's time runs
      // from here: the accept, or the first byte of a kept-alive connection's next request.
      const auto started = connection.expiresAfter(options.headTimeout, TimeLimit::Head);
      const auto observe = [this, started](const ApiRoute* route) {
        engine.observe(route, Clock::now() - started);
      };
      http::request_parser<http::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      // The limit is applied once the head has been judged: an unlisted client gets its 403
      // whatever length it announces.
      head.body_limit(boost::none);
      auto [headError, headRead] = co_await http::async_read_header(
          connection.socket, buffer, head, asio::as_tuple(asio::use_awaitable));
      (void)headRead;
      if (headError) {
        if (connection.expired) break;  // closed already: no answer
        if (headError == http::error::header_limit) {
          engine.count(nullptr, 431);
          co_await send(connection, Response::text(431, "431 Request Header Fields Too Large"), 11,
                        false);
          observe(nullptr);
        } else if (headError != http::error::end_of_stream && headError != asio::error::eof &&
                   headError != asio::error::connection_reset &&
                   headError != asio::error::operation_aborted) {
          engine.count(nullptr, 400);
          co_await send(connection, Response::text(400, "400 Bad Request"), 11, false);
          observe(nullptr);
        }
        break;
      }

      const auto& message = head.get();
      unsigned version = message.version();
      std::string_view target = message.target();
      std::size_t question = target.find('?');
      std::string_view path = target.substr(0, question);
      std::string_view query =
          question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
      std::string_view method = message.method_string();

      Engine::Decision decision = engine.decide(method, path, query, clientIp);
      if (decision.answer) {
        // The body was not read; the connection can only go on when there was none.
        bool keepAlive = message.keep_alive() && head.is_done();
        engine.count(decision.route, decision.answer->status);
        open = co_await send(connection, std::move(*decision.answer), version, keepAlive);
        observe(decision.route);
        continue;
      }

      if (head.content_length() && *head.content_length() > options.bodyLimit) {
        engine.count(decision.route, 413);
        co_await send(connection, Response::text(413, "413 Request Entity Too Large"), version, false);
        observe(decision.route);
        break;
      }
      http::request_parser<http::string_body> full{std::move(head)};
      full.body_limit(options.bodyLimit);  // chunked bodies are counted as they arrive
      // The body's limit is on a stall: each piece that arrives gives the next one time.
      boost::system::error_code bodyError;
      while (!bodyError && !full.is_done()) {
        connection.expiresAfter(options.bodyStallTimeout, TimeLimit::Body);
        std::size_t bodyRead = 0;
        std::tie(bodyError, bodyRead) = co_await http::async_read_some(
            connection.socket, buffer, full, asio::as_tuple(asio::use_awaitable));
      }
      if (bodyError == http::error::body_limit) {
        engine.count(decision.route, 413);
        co_await send(connection, Response::text(413, "413 Request Entity Too Large"), version, false);
        observe(decision.route);
        break;
      }
      if (bodyError) break;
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

      Response response = co_await runHandler(*decision.route, request);
      engine.count(decision.route, response.status);
      open = co_await send(connection, std::move(response), version, request_message.keep_alive());
      observe(decision.route);
    }
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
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
