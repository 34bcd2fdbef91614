#pragma once
// The shared HTTP client (libcurl): total time limits, redirects followed, TLS verified against
// the system's CAs.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvo {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // For the whole exchange: connecting, redirects and reading the body.
  std::chrono::milliseconds timeout{10000};
};

// Any answer with a status is a success, whatever the status. Errors read like
// `Get "http://127.0.0.1:1/x": Couldn't connect to server`.
Result<HttpResponse> httpFetch(const HttpRequest& request);

}  // namespace tarvo
