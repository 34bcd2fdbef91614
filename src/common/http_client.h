#pragma once
// The shared HTTP client (libcurl): total time limits, redirects followed, TLS verified against
// the system's CAs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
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
  // For connecting alone; zero leaves it to `timeout` (libcurl's own 300 s when that is zero).
  std::chrono::milliseconds connectTimeout{0};
  // The most of the answer body that is kept. Beyond it the exchange fails with "answer body
  // exceeds N bytes", or, with truncateBody, stops reading and returns the status with the first
  // bodyLimit bytes: a neighbour sending gigabytes must not take the agent's memory.
  std::size_t bodyLimit = std::numeric_limits<std::size_t>::max();
  bool truncateBody = false;
  // Off only for the agent's own API over loopback, whose certificate names the node, not
  // 127.0.0.1: there the question is whether it answers, not who it is.
  bool verifyServer = true;
  // A client certificate and its key (PEM), presented when the server asks for one.
  std::string clientCertificate;
  std::string clientKey;
};

// Any answer with a status is a success, whatever the status. Errors read like
// `Get "http://127.0.0.1:1/x": Couldn't connect to server`.
Result<HttpResponse> httpFetch(const HttpRequest& request);

// Hands the body to `onData` piece by piece as it arrives, for bodies too large to hold or that
// never end. `onData` returns an error to stop the transfer; that error is then the result. A
// zero `timeout` means none. A stop request ends the transfer within about a second. Returns
// the status on a clean end of the body.
// `onStatus`, when given, sees the answer's status once, before the first piece (not at all for
// an answer without a body); an error it returns stops the transfer and is the result.
using BodySink = std::function<Result<void>(std::string_view piece)>;
using StatusCheck = std::function<Result<void>(long status)>;
Result<long> httpStream(const HttpRequest& request, const BodySink& onData,
                        std::stop_token stop = {}, const StatusCheck& onStatus = {});

// Splits a byte stream into lines: a line ends at a line feed, a carriage return right before it
// is dropped. A line longer than `maxLine` bytes (its line feed included) is an error.
class LineSplitter {
 public:
  using LineSink = std::function<void(std::string_view line)>;
  LineSplitter(std::size_t maxLine, LineSink onLine)
      : maxLine_(maxLine), onLine_(std::move(onLine)) {}
  Result<void> feed(std::string_view piece);
  // The end of the stream: a last line without a line feed is handed on.
  Result<void> finish();

 private:
  void emit(std::string_view line);
  std::size_t maxLine_;
  LineSink onLine_;
  std::string partial_;
};

}  // namespace tarvo
