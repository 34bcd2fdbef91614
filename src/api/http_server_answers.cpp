// Writing answers: the head serialized by hand, the body beside it, a streamed answer in chunks,
// each write under the answer's stall limit.
#include <array>
#include <charconv>
#include <exception>
#include <string_view>
#include <type_traits>

#include "api/http_server_impl.h"

namespace tarvo {

namespace {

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

}  // namespace

// On a plain connection, writes what the socket takes at once: an answer that fits its buffer
// (nearly every one) goes out without a trip through the reactor and without a deadline.
// False when the connection failed.
template <typename Stream, typename Buffers>
bool HttpServer::Impl::writeNow(Stream& stream, beast::buffers_suffix<Buffers>& rest) {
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
asio::awaitable<bool> HttpServer::Impl::writeAll(Stream& stream, Connection& connection,
                                                 const Buffers& buffers) {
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
asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::send(Stream& stream,
                                                               Connection& connection,
                                                               const Response& response,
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
asio::awaitable<Result<bool>> HttpServer::Impl::nextPiece(const Response& response,
                                                          std::string& piece) {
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
asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::sendStream(Stream& stream,
                                                                     Connection& connection,
                                                                     const Response& response,
                                                                     unsigned version,
                                                                     bool keepAlive) {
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
        asio::buffer(size.data(), static_cast<std::size_t>(end - size.data())), asio::buffer(piece),
        asio::buffer("\r\n", 2)};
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

template asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::send(tcp::socket&, Connection&,
                                                                        const Response&, unsigned,
                                                                        bool);
template asio::awaitable<HttpServer::Impl::Next> HttpServer::Impl::send(TlsStream&, Connection&,
                                                                        const Response&, unsigned,
                                                                        bool);

}  // namespace tarvo
