#pragma once
// The HTTP server's inside, shared by its own files (api/http_server*.cpp) and no one else: the
// connection record with its deadline, the I/O threads, and the steps a connection goes through.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/http_server.h"
#include "api/http_types.h"
#include "api/tls_socket.h"
#include "common/error.h"

namespace tarvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpServer::Impl {
  using tcp = asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  // Flattened, a short head and body go out as one TLS record, not one record each.
  using TlsStream = beast::flat_stream<TlsSocket>;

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

  using ConnectionList =
      boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

  // One single-threaded context per I/O thread: no lock contention inside Asio. Its connections
  // are touched only on its thread.
  struct IoThread {
    ConnectionList connections;  // declared first: the context's sessions unlink on destruction
    asio::io_context context{1};
  };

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

  // The server's own tasks (http_server.cpp).
  asio::awaitable<void> sweep(IoThread& thread);
  asio::awaitable<void> acceptLoop();

  // A connection from its accept to its close, plain or TLS, and its requests
  // (http_server_connection.cpp).
  asio::awaitable<void> session(IoThread& thread, tcp::socket socket);
  template <typename Stream>
  asio::awaitable<Next> serve(Stream& stream, Connection& connection, const std::string& clientIp);
  Next observed(Connection& connection, const ApiRoute* route, Next next);
  template <typename Stream>
  asio::awaitable<Next> answerBadHead(Stream& stream, Connection& connection,
                                      boost::system::error_code headError);
  template <typename Stream>
  asio::awaitable<Next> answerTooLarge(Stream& stream, Connection& connection,
                                       const ApiRoute* route, unsigned version);
  template <typename Stream>
  asio::awaitable<bool> awaitNextRequest(Stream& stream, Connection& connection,
                                         beast::flat_buffer& buffer);
  asio::awaitable<Response> runOnWorkers(const ApiRoute& route, const Request& request);

  // Writing answers (http_server_answers.cpp).
  template <typename Stream, typename Buffers>
  static bool writeNow(Stream& stream, beast::buffers_suffix<Buffers>& rest);
  template <typename Stream, typename Buffers>
  asio::awaitable<bool> writeAll(Stream& stream, Connection& connection, const Buffers& buffers);
  template <typename Stream>
  asio::awaitable<Next> send(Stream& stream, Connection& connection, const Response& response,
                             unsigned version, bool keepAlive);
  asio::awaitable<Result<bool>> nextPiece(const Response& response, std::string& piece);
  template <typename Stream>
  asio::awaitable<Next> sendStream(Stream& stream, Connection& connection, const Response& response,
                                   unsigned version, bool keepAlive);
};

}  // namespace tarvo
