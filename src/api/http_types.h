#pragma once
// What handlers see of HTTP: our own request and response types, no server library.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvo {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // raw path, without the query
  std::string query;   // raw query text after "?", or empty
  std::string body;
  std::string clientIp;  // the connection's peer address (never a forwarding header)
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // percent-decoded path parameters

  // A path parameter by name (":uuid" is "uuid"); empty when absent.
  std::string_view param(std::string_view name) const;
  // A query parameter by name, percent-decoded; nullopt when absent.
  std::optional<std::string> queryParam(std::string_view name) const;
  // A header by case-insensitive name; nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is written in pieces as this produces them (chunked on HTTP/1.1,
  // closed on HTTP/1.0) instead of from `body`, so a large answer is never held whole. Each call
  // replaces `piece` with the next piece and returns whether more follow; an error ends the
  // connection mid-answer. Called on a worker thread, one call at a time.
  std::function<Result<bool>(std::string& piece)> stream;

  static constexpr std::string_view kJsonType = "application/json; charset=utf-8";
  static constexpr std::string_view kTextType = "text/plain; charset=utf-8";

  static Response json(int status, std::string body) {
    return Response{status, std::string(kJsonType), std::move(body), {}, {}};
  }
  static Response text(int status, std::string body) {
    return Response{status, std::string(kTextType), std::move(body), {}, {}};
  }
  static Response empty(int status) { return Response{status, {}, {}, {}, {}}; }
  // {"error": message}
  static Response error(int status, std::string_view message);
};

using Handler = std::function<Response(const Request&)>;

// Decodes %XX escapes; "+" stays "+" unless plusAsSpace (query texts). nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

}  // namespace tarvo
