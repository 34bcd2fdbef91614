#include "api/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "api/http_server_impl.h"
#include "common/text.h"

namespace tarvo {

namespace {

using asio::ip::tcp;

// Raises the descriptor limit so many idle clients cannot starve the agent of sockets.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How often the deadlines are checked: a close comes at most this late.
std::chrono::milliseconds sweepInterval(const ServerOptions& options) {
  auto shortest = std::min({options.headTimeout, options.idleTimeout, options.bodyStallTimeout,
                            options.answerStallTimeout});
  return std::clamp(shortest / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

// Closes the connections of one I/O thread whose deadline has passed; their pending read or
// write ends with an error and the session sees `expired`.
asio::awaitable<void> HttpServer::Impl::sweep(IoThread& thread) {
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

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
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
