#pragma once
// The shared HTTP client (libcurl): total time limits, redirects followed, TLS verified against
// the system's CAs.
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvo {

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body went past the request's bodyLimit and was cut there
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // For the whole exchange: connecting, redirects and reading the body.
  std::chrono::milliseconds timeout{10000};
  // The most of the answer body that is kept. Beyond it the exchange fails with "answer body
  // exceeds N bytes", or, with truncateBody, stops reading and returns the status with the first
  // bodyLimit bytes: a neighbour sending gigabytes must not take the agent's memory.
  std::size_t bodyLimit = std::numeric_limits<std::size_t>::max();
  bool truncateBody = false;
};

// Any answer with a status is a success, whatever the status. Errors read like
// `Get "http://127.0.0.1:1/x": Couldn't connect to server`.
Result<HttpResponse> httpFetch(const HttpRequest& request);

}  // namespace tarvo
